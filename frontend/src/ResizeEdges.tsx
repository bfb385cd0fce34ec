// Thin borders the user can drag to resize the frameless window.
import type { Edge } from './runtime';
import { win } from './runtime';

const edges: Edge[] = [
  'top',
  'bottom',
  'left',
  'right',
  'top-left',
  'top-right',
  'bottom-left',
  'bottom-right',
];

export default function ResizeEdges() {
  return (
    <>
      {edges.map((edge) => (
        <div
          key={edge}
          className={`edge edge-${edge}`}
          onMouseDown={(e) => e.button === 0 && void win.startResize(edge)}
        />
      ))}
    </>
  );
}
