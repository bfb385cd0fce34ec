#!/usr/bin/env python3
"""The desktop program on a desktop of its own (Xvfb and a private session bus
that starts no services), measured from outside:

  first paint  process start until the page's title bar is on the screen
               (the X server's pixels, polled every 2 ms), over several
               fresh starts; the baseline is WebKitGTK's MiniBrowser showing
               the same page from one file, without our core or bridge
  idle memory  VmRSS of the program's process once idle, and of WebKit's
               processes it started (web content, network)
  idle CPU     user+system time of the program and its WebKit processes
               over a quiet minute, as a share of one core

    desktop_bench.py QUILLMERE_BINARY PAGE_DIR [--runs=5] [--idle-seconds=60]
"""
import ctypes
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TITLE_BAR = (0x27, 0x30, 0x4A)  # the page's title bar colour (frontend/src/styles.css)
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser"
TICK = os.sysconf("SC_CLK_TCK")


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Reads pixels of the root window straight from the X server."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage = None
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def column_has(self, x, height, colour):
        """Whether the pixel column at x (rows 0..height) shows the colour."""
        image = self.x.XGetImage(self.dpy, self.root, x, 0, 1, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return False
        im = image.contents
        found = False
        for row in range(im.height):
            p = row * im.bytes_per_line
            b, g, r = im.data[p], im.data[p + 1], im.data[p + 2]  # 32-bit, least significant first
            if (r, g, b) == colour:
                found = True
                break
        self.x.XFree(im.data)
        self.x.XFree(image)
        return found


def start_desktop(workdir):
    """Xvfb and a session bus that starts no services; returns their processes."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=[w],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    display = ":" + os.fdopen(r).readline().strip()
    conf = os.path.join(workdir, "bus.conf")
    with open(conf, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                f'<busconfig><type>session</type><listen>unix:tmpdir={workdir}</listen>'
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
    r, w = os.pipe()
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--nofork",
                            f"--print-address={w}"], pass_fds=[w],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    address = os.fdopen(r).readline().strip()
    return display, address, [xvfb, bus]


def descendants(pid):
    """The pids of every process below pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
    return int(m.group(1)) if m else 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def first_paint(argv, env, screen):
    """Seconds from start until the title bar shows; the process keeps running."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while time.monotonic() - t0 < 30:
        if screen.column_has(400, 160, TITLE_BAR):
            return time.monotonic() - t0, proc
        if proc.poll() is not None:
            break
        time.sleep(0.002)
    proc.kill()
    raise RuntimeError(f"{argv[0]} showed no page within 30 s")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def baseline_page(page_dir, workdir):
    """The built page as one file: the script and stylesheet inlined."""
    with open(os.path.join(page_dir, "index.html")) as f:
        html = f.read()
    def inline(match, tag):
        with open(os.path.join(page_dir, match.group(1).lstrip("/"))) as f:
            body = f.read()
        return (f'<script type="module">{body}</script>' if tag == "script"
                else f"<style>{body}</style>")
    html = re.sub(r'<script type="module" crossorigin src="([^"]+)"></script>',
                  lambda m: inline(m, "script"), html)
    html = re.sub(r'<link rel="stylesheet" crossorigin href="([^"]+)">',
                  lambda m: inline(m, "style"), html)
    path = os.path.join(workdir, "baseline.html")
    with open(path, "w") as f:
        f.write(html)
    return "file://" + path


def measure(label, argv, env, screen, runs, idle_seconds):
    times = []
    for i in range(runs):
        elapsed, proc = first_paint(argv, env, screen)
        times.append(elapsed)
        if i < runs - 1:
            stop(proc)
            time.sleep(0.5)
    time.sleep(5)  # settle before the idle figures
    procs = [proc.pid] + descendants(proc.pid)
    rss = {p: rss_kib(p) for p in procs}
    before = {p: cpu_ticks(p) for p in procs}
    time.sleep(idle_seconds)
    cpu = {p: (cpu_ticks(p) - before[p]) / TICK / idle_seconds * 100 for p in procs}
    names = {p: name(p) for p in procs}
    stop(proc)
    print(f"\n{label}")
    print(f"  first paint      median {statistics.median(times) * 1000:7.0f} ms   "
          f"min {min(times) * 1000:.0f} ms   ({runs} starts)")
    for p in procs:
        print(f"  {names[p]:<22} idle RSS {rss[p] / 1024:7.1f} MiB   "
              f"idle CPU {cpu[p]:5.2f} %")
    total_rss = sum(rss.values()) / 1024
    total_cpu = sum(cpu.values())
    print(f"  {'all processes':<22} idle RSS {total_rss:7.1f} MiB   idle CPU {total_cpu:5.2f} %")
    return statistics.median(times), rss[proc.pid] / 1024, total_rss, total_cpu


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    if len(args) != 2:
        sys.exit(__doc__)
    binary, page_dir = args
    runs = int(opts.get("runs", 5))
    idle_seconds = float(opts.get("idle-seconds", 60))

    workdir = tempfile.mkdtemp(prefix="qm-desktop-bench-")
    display, bus, services = start_desktop(workdir)
    try:
        env = dict(os.environ)
        for v in ("WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "WEBKIT_INSPECTOR_SERVER"):
            env.pop(v, None)
        env.update({
            "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": bus, "GDK_BACKEND": "x11",
            "GTK_A11Y": "none", "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "XDG_CONFIG_HOME": os.path.join(workdir, "config"),
            "XDG_DATA_HOME": os.path.join(workdir, "data"),
            "XDG_CACHE_HOME": os.path.join(workdir, "cache"),
            # Nothing leaves the machine: port 1 refuses.
            "QUILLMERE_GATEWAY": "127.0.0.1:1", "QUILLMERE_API_URL": "https://127.0.0.1:1",
            "QUILLMERE_LOGIN_URL": "https://127.0.0.1:1/login",
        })
        screen = Screen(display)
        print(f"desktop benchmark: {runs} starts each, idle {idle_seconds:.0f} s; "
              f"load average {os.getloadavg()[0]:.2f}")
        ours = measure("quillmere (page from the binary, core, bridge, tray)", [binary], env,
                       screen, runs, idle_seconds)
        if os.path.exists(MINIBROWSER):
            base = measure("baseline: MiniBrowser, the same page from one file, no core",
                           [MINIBROWSER, baseline_page(page_dir, workdir)], env, screen, runs,
                           idle_seconds)
            print("\nquillmere / baseline")
            print(f"  first paint {ours[0] / base[0]:.2f}x   UI process RSS {ours[1] / base[1]:.2f}x"
                  f"   all processes RSS {ours[2] / base[2]:.2f}x")
        else:
            print(f"\n(no baseline: {MINIBROWSER} is missing)")
    finally:
        for s in services:
            s.terminate()
            s.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
