import { describe, expect, it } from 'vitest';
import { buttonClasses, buttonSizes, buttonVariants } from './Button';
import { buttonLook, LookButton } from './buttonLook';
import { mergeClasses } from './mergeClasses';
import { startButtonClasses, startButtonExtras } from '../features/scan/IdlePage';

describe('mergeClasses', () => {
  it.each<[string, unknown[], string]>([
    ['later padding wins over the sides it covers', ['px-2 p-3 px-4'], 'p-3 px-4'],
    ['a size height replaces the base height', ['h-9 rounded-md', 'h-10'], 'rounded-md h-10'],
    ['conflicts only under the same variants', ['hover:bg-primary bg-card hover:bg-card'], 'bg-card hover:bg-card'],
    ['variant order does not matter', ['dark:hover:text-primary hover:dark:text-card'], 'hover:dark:text-card'],
    ['a repeated utility stays at its last place', ['flex p-2 flex'], 'p-2 flex'],
    [
      'own classes stay in their places',
      ['orlo-checkbox p-1 glass-panel p-2 orlo-checkbox-switch'],
      'orlo-checkbox glass-panel p-2 orlo-checkbox-switch',
    ],
    [
      'nested lists and records flatten in order',
      [['a', ['b', { c: true, d: false, e: 1 }]], null, undefined, false, '', 'f'],
      'a b c e f',
    ],
    [
      'a tone replaces the outline colours',
      ['border-border text-foreground', 'border-success text-success'],
      'border-success text-success',
    ],
  ])('%s', (_name, values, expected) => {
    expect(mergeClasses(...(values as Parameters<typeof mergeClasses>))).toBe(expected);
  });
});

describe('Button classes', () => {
  const tokens = (s: string) => s.split(' ');

  it('defaults to the default variant and size', () => {
    const c = tokens(buttonClasses({}));
    expect(c).toContain('bg-primary');
    expect(c).toContain('h-9');
    expect(c).toContain('min-w-16');
  });

  it('icon size drops the smallest width and keeps one height', () => {
    const c = tokens(buttonClasses({ size: 'icon', variant: 'ghost' }));
    expect(c).toContain('size-8');
    expect(c).toContain('min-w-0');
    expect(c).not.toContain('min-w-16');
    expect(c).not.toContain('h-9');
    expect(c).toContain('bg-transparent');
  });

  it('extra classes win over the variant and size', () => {
    const c = tokens(buttonClasses({ variant: 'outline', className: 'h-10 bg-card' }));
    expect(c.filter((t) => /^h-/.test(t))).toEqual(['h-10']);
    expect(c).toContain('bg-card');
    expect(c).not.toContain('bg-background/60');
  });
});

describe('looks joined without the merger', () => {
  const sorted = (s: string) => s.split(' ').sort();

  it('no variant and size set a property the other or the base sets', () => {
    for (const variant of buttonVariants)
      for (const size of buttonSizes) {
        const joined = buttonClasses({ variant, size });
        expect(sorted(mergeClasses(joined)), `${variant}/${size}`).toEqual(sorted(joined));
      }
  });

  it('a look button with our own classes has what the merging button has', () => {
    const element = LookButton({ variant: 'command', size: 'icon', className: 'orlo-toolbar-button' });
    expect(sorted(element.props.className)).toEqual(
      sorted(buttonClasses({ variant: 'command', size: 'icon', className: 'orlo-toolbar-button' })),
    );
    expect(element.props.className.startsWith(buttonLook({ variant: 'command', size: 'icon' }))).toBe(true);
  });

  it("the home view's start button is the default look with its extras", () => {
    expect(startButtonClasses).toBe(buttonClasses({ className: startButtonExtras }));
  });
});
