// @vitest-environment jsdom
import { act, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../testing/testRoot';
import { Checkbox } from './Checkbox';

const testRoot = useTestRoot();

const boxes = () => [...testRoot.container.querySelectorAll<HTMLButtonElement>('[data-slot="checkbox"]')];
/** Each box as its state and the icon of its mark ('' without one). */
const marks = () =>
  boxes().map((box) => {
    const indicator = box.querySelector('[data-slot="checkbox-indicator"]');
    const icon =
      indicator
        ?.querySelector('svg')
        ?.getAttribute('class')
        ?.match(/lucide-(check|minus)/)?.[1] ?? '';
    return `${box.getAttribute('aria-checked')}:${icon}`;
  });

function Table({ rows }: { rows: number }) {
  const [picked, setPicked] = useState<boolean[]>(() => Array.from({ length: rows }, () => false));
  const some = picked.some(Boolean);
  const all = picked.every(Boolean);
  return (
    <>
      <Checkbox
        aria-label="all"
        checked={all ? true : some ? 'indeterminate' : false}
        onCheckedChange={() => setPicked(picked.map(() => !all))}
      />
      {picked.map((on, i) => (
        <Checkbox
          key={i}
          aria-label={`row ${i}`}
          checked={on}
          onCheckedChange={() => setPicked(picked.map((p, j) => (j === i ? !p : p)))}
        />
      ))}
    </>
  );
}

describe('Checkbox', () => {
  it('marks ticked boxes with a check and mixed ones with a minus, and reads no computed style when a table is ticked', () => {
    const styles = vi.spyOn(window, 'getComputedStyle');
    testRoot.render(<Table rows={3} />);
    expect(marks()).toEqual(['false:', 'false:', 'false:', 'false:']);
    act(() => boxes()[2]!.click());
    expect(marks()).toEqual(['mixed:minus', 'false:', 'true:check', 'false:']);
    act(() => boxes()[0]!.click());
    expect(marks()).toEqual(['true:check', 'true:check', 'true:check', 'true:check']);
    act(() => boxes()[0]!.click());
    expect(marks()).toEqual(['false:', 'false:', 'false:', 'false:']);
    expect(styles).not.toHaveBeenCalled();
  });

  it('keeps its own state when uncontrolled, with the switch role in its switch form', () => {
    const changes = vi.fn();
    testRoot.render(
      <>
        <Checkbox aria-label="box" onCheckedChange={changes} />
        <Checkbox aria-label="switch" className="orlo-checkbox-switch" defaultChecked />
      </>,
    );
    expect(boxes().map((b) => b.getAttribute('role'))).toEqual(['checkbox', 'switch']);
    expect(marks()).toEqual(['false:', 'true:check']);
    act(() => boxes().forEach((b) => b.click()));
    expect(marks()).toEqual(['true:check', 'false:']);
    expect(changes.mock.calls).toEqual([[true]]);
  });
});
