// Window operations the page performs on its own window: the title bar's
// buttons, the drag region and the resize edges.
import type { Transport, WindowOp } from './transport';

export interface Size {
  width: number;
  height: number;
}
export interface Position {
  x: number;
  y: number;
}
export type Edge =
  | 'top'
  | 'bottom'
  | 'left'
  | 'right'
  | 'top-left'
  | 'top-right'
  | 'bottom-left'
  | 'bottom-right';

export interface WindowControls {
  minimise(): Promise<void>;
  hide(): Promise<void>; // to the tray; the tray's "Show Window" brings it back
  quit(): Promise<void>;
  toggleFullscreen(): Promise<boolean>; // the new state
  isFullscreen(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  getSize(): Promise<Size>;
  setSize(width: number, height: number): Promise<void>;
  getPosition(): Promise<Position>; // fails where the desktop keeps positions to itself
  setPosition(x: number, y: number): Promise<void>;
  // Call from a mousedown (primary button held) on a drag region or an edge.
  startMove(): Promise<void>;
  startResize(edge: Edge): Promise<void>;
}

export function createWindowControls(transport: Transport): WindowControls {
  const op = async <T>(name: WindowOp, ...args: unknown[]): Promise<T> => {
    try {
      return (await transport({ kind: 'window', op: name, args })) as T;
    } catch (reason) {
      throw reason instanceof Error ? reason : new Error(String(reason));
    }
  };
  return {
    minimise: () => op('minimise'),
    hide: () => op('hide'),
    quit: () => op('quit'),
    toggleFullscreen: () => op('toggleFullscreen'),
    isFullscreen: () => op('isFullscreen'),
    isFocused: () => op('isFocused'),
    getSize: () => op('getSize'),
    setSize: (width, height) => op('setSize', width, height),
    getPosition: () => op('getPosition'),
    setPosition: (x, y) => op('setPosition', x, y),
    startMove: () => op('startMove'),
    startResize: (edge) => op('startResize', edge),
  };
}
