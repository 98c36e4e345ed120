import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import type { Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, describe, expect, it } from 'vitest';
import { pagePolicy } from '../../tooling/pagePolicy';
import { useBuiltPageSuite } from './support/suite';

let out = '';
const suite = useBuiltPageSuite(async () => {
  // Built here, beside the run, so it never reaches the shipped folder.
  out = mkdtempSync(join(tmpdir(), 'vantor-gallery-'));
  // The suite runs with NODE_ENV=test; the controls are tested as shipped.
  const suiteEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({
      configFile: false,
      root: join(__dirname, 'gallery'),
      base: '/',
      mode: 'production',
      logLevel: 'warn',
      plugins: [react(), tailwindcss(), pagePolicy()],
      build: { outDir: out, emptyOutDir: true, target: 'es2022', assetsInlineLimit: 0, reportCompressedSize: false },
    });
  } finally {
    process.env.NODE_ENV = suiteEnv;
  }
  return out;
});

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

async function gallery(): Promise<Page> {
  const { page } = await suite.open({ fake: false });
  await page.goto(suite.server.origin);
  await page.waitForSelector('[data-testid="open-alert"]');
  return page;
}

const box = async (page: Page, id: string) => {
  const b = await page.getByTestId(id).boundingBox();
  return b && [b.width, b.height];
};

describe('controls', () => {
  it('sizes icon buttons and keeps a disabled one faded and inert', async () => {
    const page = await gallery();
    expect(await box(page, 'icon')).toEqual([32, 32]);
    expect(await box(page, 'icon-tall')).toEqual([32, 40]);
    const disabled = page.getByTestId('disabled');
    expect(await disabled.evaluate((el) => getComputedStyle(el).opacity)).toBe('0.5');
    const b = (await disabled.boundingBox())!;
    await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
    expect(await page.getByTestId('clicks').textContent()).toBe('0');
  });

  it('marks an indeterminate check box with a minus and gives the switch form its role', async () => {
    const page = await gallery();
    const mixed = page.getByTestId('mixed');
    expect(await mixed.getAttribute('aria-checked')).toBe('mixed');
    expect(await mixed.locator('svg.lucide-minus').count()).toBe(1);
    expect(await page.getByRole('switch', { name: 'switch' }).getAttribute('aria-checked')).toBe('true');
    expect(await page.getByRole('checkbox').count()).toBe(1);
  });

  it('switches colour tokens under data-theme="dark" and leaves shape tokens alone', async () => {
    const page = await gallery();
    const tokens = (id: string) =>
      page.getByTestId(id).evaluate((el) => {
        const style = getComputedStyle(el);
        const read = (names: string[]) => names.map((n) => style.getPropertyValue(n).trim());
        return {
          colour: read(['--background', '--foreground', '--card', '--primary', '--border']),
          shape: read(['--radius', '--radius-card', '--radius-button', '--gui-control-height']),
        };
      });
    const light = await tokens('tokens-light');
    const dark = await tokens('tokens-dark');
    light.colour.forEach((value, i) => expect(value).not.toBe(dark.colour[i]));
    expect(dark.shape).toEqual(light.shape);
    expect(light.shape.every(Boolean)).toBe(true);
  });
});

describe('dialog frames', () => {
  const outside = { x: 20, y: 640 };

  async function openDialog(page: Page) {
    await page.getByTestId('open-dialog').click();
    await page.locator('[data-slot="dialog-content"]').waitFor();
  }

  it.each([
    ['Escape', (page: Page) => page.keyboard.press('Escape')],
    ['a press outside', (page: Page) => page.mouse.click(outside.x, outside.y)],
  ])('closes the dialog on %s', async (_how, close) => {
    const page = await gallery();
    await openDialog(page);
    await close(page);
    await page.locator('[data-slot="dialog-content"]').waitFor({ state: 'detached' });
  });

  it.each([
    ['a secondary press', (page: Page) => page.mouse.click(outside.x, outside.y, { button: 'right' })],
    [
      'a press with Control held',
      async (page: Page) => {
        await page.keyboard.down('Control');
        await page.mouse.click(outside.x, outside.y);
        await page.keyboard.up('Control');
      },
    ],
  ])('keeps the dialog open on %s outside', async (_how, press) => {
    const page = await gallery();
    await openDialog(page);
    await press(page);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await page.locator('[data-slot="dialog-content"]').getAttribute('data-state')).toBe('open');
  });

  it('keeps the alert dialog open on a press outside, focuses Cancel and closes on Escape', async () => {
    const page = await gallery();
    await page.getByTestId('open-alert').click();
    const content = page.locator('[data-slot="alert-dialog-content"]');
    await content.waitFor();
    expect(await content.getAttribute('role')).toBe('alertdialog');
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('cancel');
    await page.mouse.click(outside.x, outside.y);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await content.getAttribute('data-state')).toBe('open');
    await page.keyboard.press('Escape');
    await content.waitFor({ state: 'detached' });
  });
});
