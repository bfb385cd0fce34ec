// How the page talks to the desktop program: one message handler with reply.
// Each message is answered once; an error from the program rejects the promise.

export type ShellMessage =
  | { kind: 'call'; method: number | string; args: unknown[] }
  | { kind: 'window'; op: WindowOp; args: unknown[] };

export type WindowOp =
  | 'minimise'
  | 'hide'
  | 'quit'
  | 'toggleFullscreen'
  | 'isFullscreen'
  | 'isFocused'
  | 'getSize'
  | 'setSize'
  | 'getPosition'
  | 'setPosition'
  | 'startMove'
  | 'startResize';

export type Transport = (message: ShellMessage) => Promise<unknown>;

// The name the program registers its message handler under.
export const HANDLER_NAME = 'quillmere';

interface WebKitHandlers {
  webkit?: { messageHandlers?: Record<string, { postMessage(m: unknown): Promise<unknown> }> };
}

// The transport of the desktop program's web view. Outside it (a plain
// browser, a test) every message is rejected with a clear error.
export function webkitTransport(scope: unknown = globalThis): Transport {
  return (message) => {
    const handler = (scope as WebKitHandlers).webkit?.messageHandlers?.[HANDLER_NAME];
    if (!handler) return Promise.reject(new Error('not running inside the Quillmere window'));
    return handler.postMessage(message);
  };
}
