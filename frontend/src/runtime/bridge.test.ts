import { describe, expect, it, vi } from 'vitest';

import { createBridge, installReceiver } from './bridge';
import type { ShellMessage, Transport } from './transport';
import { webkitTransport } from './transport';

function recording(answer: (m: ShellMessage) => Promise<unknown>) {
  const sent: ShellMessage[] = [];
  const transport: Transport = (m) => {
    sent.push(m);
    return answer(m);
  };
  return { sent, transport };
}

describe('call', () => {
  it('sends the method and its arguments in order and resolves with the result', async () => {
    const { sent, transport } = recording(async () => ({ ok: true, message: '' }));
    const bridge = createBridge(transport);
    await expect(bridge.call(1328888836, 'llama3', 'ollama', 'http://x')).resolves.toEqual({
      ok: true,
      message: '',
    });
    expect(sent).toEqual([
      { kind: 'call', method: 1328888836, args: ['llama3', 'ollama', 'http://x'] },
    ]);
  });

  it.each([
    ['a missing result', undefined, null],
    ['null', null, null],
    ['false', false, false],
    ['zero', 0, 0],
    ['an empty string', '', ''],
  ])('hands back %s as it came (undefined as null)', async (_, answer, expected) => {
    const bridge = createBridge(async () => answer);
    await expect(bridge.call('GetPlatform')).resolves.toBe(expected);
  });

  it.each([
    ['an Error', new Error('no bound method with id 7')],
    ['a string', 'no bound method with id 7'],
    ['an object with a message', { message: 'no bound method with id 7' }],
  ])('rejects with an Error when the program answers with %s', async (_, reason) => {
    const bridge = createBridge(() => Promise.reject(reason));
    const failure = bridge.call(7);
    await expect(failure).rejects.toBeInstanceOf(Error);
    await expect(failure).rejects.toThrow('no bound method with id 7');
  });

  it('keeps overlapping calls apart', async () => {
    const pending: Array<(v: unknown) => void> = [];
    const bridge = createBridge(() => new Promise((resolve) => pending.push(resolve)));
    const first = bridge.call('A');
    const second = bridge.call('B');
    pending[1]('b');
    pending[0]('a');
    await expect(Promise.all([first, second])).resolves.toEqual(['a', 'b']);
  });
});

describe('events', () => {
  it('delivers to every listener of the event, and to no other', () => {
    const bridge = createBridge(async () => null);
    const login = vi.fn();
    const alsoLogin = vi.fn();
    const logout = vi.fn();
    bridge.on('auth:login', login);
    bridge.on('auth:login', alsoLogin);
    bridge.on('auth:logout', logout);
    bridge.emit('auth:login', { accessToken: 't' });
    expect(login).toHaveBeenCalledWith({ accessToken: 't' });
    expect(alsoLogin).toHaveBeenCalledOnce();
    expect(logout).not.toHaveBeenCalled();
  });

  it('stops delivering after off, the returned unsubscribe, or off of the whole event', () => {
    const bridge = createBridge(async () => null);
    const a = vi.fn();
    const b = vi.fn();
    const c = vi.fn();
    bridge.on('e', a);
    const stopB = bridge.on('e', b);
    bridge.on('f', c);
    bridge.off('e', a);
    stopB();
    bridge.off('f');
    bridge.emit('e', 1);
    bridge.emit('f', 1);
    expect(a).not.toHaveBeenCalled();
    expect(b).not.toHaveBeenCalled();
    expect(c).not.toHaveBeenCalled();
  });

  it('keeps delivering when a listener throws or unsubscribes another', () => {
    const bridge = createBridge(async () => null);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const later = vi.fn();
    bridge.on('e', () => {
      throw new Error('boom');
    });
    bridge.on('e', () => bridge.off('e', later));
    bridge.on('e', later);
    bridge.emit('e', 1); // this round still reaches `later`
    bridge.emit('e', 2);
    expect(later.mock.calls).toEqual([[1]]);
    expect(errors).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });

  it('receives through the installed receiver, as the program sends', () => {
    const scope: Record<string, unknown> = {};
    const bridge = createBridge(async () => null);
    const handler = vi.fn();
    bridge.on('proxy:changed', handler);
    installReceiver(bridge, scope);
    (scope.__quillmere as { emit(e: string, p: unknown): void }).emit('proxy:changed', {});
    expect(handler).toHaveBeenCalledWith({});
  });
});

describe('webkitTransport', () => {
  it('posts to the program’s message handler', async () => {
    const postMessage = vi.fn(async () => 'linux');
    const scope = { webkit: { messageHandlers: { quillmere: { postMessage } } } };
    const message: ShellMessage = { kind: 'call', method: 3709063056, args: [] };
    await expect(webkitTransport(scope)(message)).resolves.toBe('linux');
    expect(postMessage).toHaveBeenCalledWith(message);
  });

  it('rejects outside the program’s window', async () => {
    await expect(
      webkitTransport({})({ kind: 'call', method: 1, args: [] }),
    ).rejects.toThrow('not running inside the Quillmere window');
  });
});
