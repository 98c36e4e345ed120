import type { Locator } from 'playwright-core';

/**
 * Whether the element's text colour is the theme's colour token `token`
 * (such as "--warning") as the element's own theme resolves it.
 */
export const hasTokenColour = (target: Locator, token: string) =>
  target.evaluate((el, name) => {
    const probe = document.createElement('span');
    probe.style.color = `var(${name})`;
    el.appendChild(probe);
    const want = getComputedStyle(probe).color;
    probe.remove();
    return getComputedStyle(el).color === want;
  }, token);
