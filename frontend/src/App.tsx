// A small page that exercises the bridge until the full front end lands:
// it calls a few bound methods, shows the events it receives and offers the
// window operations.
import { useEffect, useState } from 'react';

import ResizeEdges from './ResizeEdges';
import TitleBar from './TitleBar';
import { Event, Method, call, on, win } from './runtime';

interface AuthStatus {
  loggedIn: boolean;
  user?: { username?: string };
}

export default function App() {
  const [platform, setPlatform] = useState('…');
  const [auth, setAuth] = useState<AuthStatus | null>(null);
  const [preventSleep, setPreventSleep] = useState<boolean | null>(null);
  const [events, setEvents] = useState<string[]>([]);
  const [windowInfo, setWindowInfo] = useState('');
  const [error, setError] = useState('');

  const refresh = () => {
    call<AuthStatus>(Method.GetAuthStatus).then(setAuth, (e: Error) => setError(e.message));
    call<boolean>(Method.GetPreventSleep).then(setPreventSleep, (e: Error) => setError(e.message));
  };

  useEffect(() => {
    call<string>(Method.GetPlatform).then(setPlatform, (e: Error) => setError(e.message));
    refresh();
    const stops = Object.values(Event).map((name) =>
      on(name, (payload) => {
        setEvents((list) => [...list, `${name} ${JSON.stringify(payload)}`]);
        refresh();
      }),
    );
    return () => stops.forEach((stop) => stop());
  }, []);

  const showWindowInfo = async () => {
    const [size, focused, fullscreen] = await Promise.all([
      win.getSize(),
      win.isFocused(),
      win.isFullscreen(),
    ]);
    setWindowInfo(`${size.width}×${size.height} focused=${focused} fullscreen=${fullscreen}`);
  };

  return (
    <div className="app">
      <ResizeEdges />
      <TitleBar />
      <main>
        <dl>
          <dt>Platform</dt>
          <dd id="platform">{platform}</dd>
          <dt>Signed in</dt>
          <dd id="signed-in">
            {auth === null ? '…' : auth.loggedIn ? `yes (${auth.user?.username ?? ''})` : 'no'}
          </dd>
          <dt>Sleep prevention</dt>
          <dd id="prevent-sleep">{preventSleep === null ? '…' : String(preventSleep)}</dd>
          <dt>Window</dt>
          <dd id="window-info">{windowInfo}</dd>
        </dl>
        <div className="actions">
          <button id="sign-in" onClick={() => call(Method.StartLogin, '')}>
            Sign in
          </button>
          <button id="sign-out" onClick={() => call(Method.Logout)}>
            Sign out
          </button>
          <button id="window-details" onClick={showWindowInfo}>
            Window details
          </button>
        </div>
        {error && <p id="error">{error}</p>}
        <h2>Events</h2>
        <ul id="events">
          {events.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      </main>
    </div>
  );
}
