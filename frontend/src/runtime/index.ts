// The page-side runtime of the desktop program:
//   import { call, on, off, win } from './runtime';
//   const platform = await call<string>(3709063056);   // GetPlatform
//   const stop = on('auth:login', (session) => ...);
//   win.hide();
import { createBridge, installReceiver } from './bridge';
import { webkitTransport } from './transport';
import { createWindowControls } from './window';

export type { Bridge, EventHandler } from './bridge';
export type { Edge, Position, Size, WindowControls } from './window';
export { createBridge, installReceiver } from './bridge';
export { createWindowControls } from './window';
export { webkitTransport } from './transport';
export { Event, Method } from './methods';

const transport = webkitTransport();
const bridge = createBridge(transport);
installReceiver(bridge);

export const call = bridge.call;
export const on = bridge.on;
export const off = bridge.off;
export const win = createWindowControls(transport);
