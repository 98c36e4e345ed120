import type { Locator, Page } from 'playwright-core';

/**
 * The elements whose accessible description is exactly `text`. A button named
 * by all it shows carries the wording of its action there.
 */
export const described = (scope: Page | Locator, text: string): Locator => scope.locator(`[aria-description=${JSON.stringify(text)}]`);
