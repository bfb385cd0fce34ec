// The window's own title bar: a drag region and the window buttons.
import { win } from './runtime';

export default function TitleBar() {
  const startMove = (e: React.MouseEvent) => {
    if (e.button === 0 && e.target === e.currentTarget) void win.startMove();
  };
  return (
    <header className="titlebar" onMouseDown={startMove}>
      <span className="title">Quillmere</span>
      <nav>
        <button id="minimise" title="Minimise" onClick={() => win.minimise()}>
          –
        </button>
        <button id="hide-to-tray" title="Hide to tray" onClick={() => win.hide()}>
          ▾
        </button>
        <button id="fullscreen" title="Full screen" onClick={() => win.toggleFullscreen()}>
          ▢
        </button>
        <button id="quit" title="Quit" onClick={() => win.quit()}>
          ×
        </button>
      </nav>
    </header>
  );
}
