import { describe, expect, it } from 'vitest';

import type { ShellMessage } from './transport';
import { createWindowControls } from './window';

describe('window controls', () => {
  it.each([
    ['minimise', [], 'minimise', []],
    ['hide', [], 'hide', []],
    ['quit', [], 'quit', []],
    ['toggleFullscreen', [], 'toggleFullscreen', []],
    ['isFullscreen', [], 'isFullscreen', []],
    ['isFocused', [], 'isFocused', []],
    ['getSize', [], 'getSize', []],
    ['setSize', [1024, 700], 'setSize', [1024, 700]],
    ['getPosition', [], 'getPosition', []],
    ['setPosition', [10, -20], 'setPosition', [10, -20]],
    ['startMove', [], 'startMove', []],
    ['startResize', ['bottom-right'], 'startResize', ['bottom-right']],
  ] as const)('%s sends the %s operation', async (method, args, op, sentArgs) => {
    const sent: ShellMessage[] = [];
    const controls = createWindowControls(async (m) => {
      sent.push(m);
      return null;
    });
    await (controls[method] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(sent).toEqual([{ kind: 'window', op, args: sentArgs }]);
  });

  it('resolves with the program’s answer', async () => {
    const controls = createWindowControls(async () => ({ width: 800, height: 540 }));
    await expect(controls.getSize()).resolves.toEqual({ width: 800, height: 540 });
  });

  it('rejects with an Error when the program refuses', async () => {
    const controls = createWindowControls(() =>
      Promise.reject('the window position is not available on Wayland'),
    );
    await expect(controls.getPosition()).rejects.toThrow(
      'the window position is not available on Wayland',
    );
  });
});
