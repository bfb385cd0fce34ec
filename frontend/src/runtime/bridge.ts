// Bound methods and events. call() sends a method number (or name) with its
// arguments and resolves with the JSON result; on()/off() manage listeners of
// the events the program sends through the receiver installed on the page.
import type { Transport } from './transport';

export type EventHandler = (payload: unknown) => void;

// The global the program calls to deliver an event:
//   window.__quillmere.emit("auth:login", {...})
export const RECEIVER_NAME = '__quillmere';

export interface Bridge {
  call<T = unknown>(method: number | string, ...args: unknown[]): Promise<T>;
  on(event: string, handler: EventHandler): () => void;
  off(event: string, handler?: EventHandler): void;
  emit(event: string, payload: unknown): void;
}

function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  const message = (reason as { message?: unknown } | null)?.message;
  return new Error(typeof message === 'string' ? message : String(reason));
}

export function createBridge(transport: Transport): Bridge {
  const listeners = new Map<string, Set<EventHandler>>();

  const off = (event: string, handler?: EventHandler) => {
    if (!handler) {
      listeners.delete(event);
      return;
    }
    const set = listeners.get(event);
    set?.delete(handler);
    if (set && set.size === 0) listeners.delete(event);
  };

  return {
    async call<T>(method: number | string, ...args: unknown[]): Promise<T> {
      try {
        // A missing result arrives as null, never undefined.
        const result = await transport({ kind: 'call', method, args });
        return (result === undefined ? null : result) as T;
      } catch (reason) {
        throw asError(reason);
      }
    },
    on(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => off(event, handler);
    },
    off,
    emit(event, payload) {
      // A copy: a handler may subscribe or unsubscribe while we deliver.
      for (const handler of [...(listeners.get(event) ?? [])]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(`listener of ${event} failed`, error);
        }
      }
    },
  };
}

// Makes the bridge the page's event receiver.
export function installReceiver(bridge: Bridge, scope: object = globalThis): void {
  (scope as Record<string, unknown>)[RECEIVER_NAME] = {
    emit: (event: string, payload: unknown) => bridge.emit(event, payload),
  };
}
