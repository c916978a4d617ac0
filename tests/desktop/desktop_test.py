#!/usr/bin/env python3
"""Whole-program tests: the real program on an X display with a window manager (openbox) and
an XEmbed system tray (trayer), driven with real pointer and key input from xdotool.

One case per process:  desktop_test.py --program PATH --artifacts DIR CASE
The program runs with a temporary home and its test hook (TWVPN_TEST_HOOK_DIR), through which
the driver reads what the page, the window and the tray show. Every case gets an Xvfb of its
own, which picks a free display number itself (-displayfd), so cases may run side by side. The
stand-in core lies in core/ beside the program. Screenshots land in DIR. A case that cannot
run here ends with code 77, which CTest counts as skipped.
"""

import argparse
import configparser
import contextlib
import http.server
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / 'support'))
from checks import Failed, check, wait_for  # noqa: E402

# CTest counts a case that ends with this code as skipped.
SKIPPED = 77

IDENTIFIER = 'com.tarnwickel.vpn'
# Our own proxy in GNOME's settings, as GSettings' key-file backend keeps it.
OURS = {'system/proxy/mode': "'manual'", 'system/proxy/http/host': "'127.0.0.1'",
        'system/proxy/http/port': '20808', 'system/proxy/https/host': "'127.0.0.1'",
        'system/proxy/https/port': '20808', 'system/proxy/socks/host': "'127.0.0.1'",
        'system/proxy/socks/port': '20808'}
# GLib's proxy resolver, reading GNOME's settings (glib-networking's "gnome" module).
RESOLVER = ('import sys\nfrom gi.repository import Gio\n'
            'print(" ".join(Gio.ProxyResolver.get_default().lookup(sys.argv[1], None)))')
MONGOLIAN_MENU = ['Холбогдох', 'Нээх', None, 'Гарах']
ENGLISH_MENU = ['Connect', 'Open', None, 'Quit']
EMPTY_SETTINGS = ('{\n  "token": null,\n  "server": null,\n  "expires_at": null,\n  "mode": "tun",\n'
                  '  "lang": "",\n  "proxy_saved": null\n}')
SERVER = {
    'uuid': '8f2c5f1e-6c4b-4f7e-9d2a-0b1c2d3e4f50', 'host': 'vpn.example.mn', 'port': 443,
    'flow': 'xtls-rprx-vision', 'sni': 'www.example.com', 'fingerprint': 'chrome',
    'public_key': 'Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw', 'short_id': '6ba85179e30d4fc2',
}


def settings(**fields):
    """A settings record as the program writes it, with `fields` changed."""
    record = {'token': None, 'server': None, 'expires_at': None, 'mode': 'tun', 'lang': '',
              'proxy_saved': None}
    record.update(fields)
    return record


def signed_in(**fields):
    """A signed-in record whose subscription runs for another 30 days."""
    return settings(token='AbCdEf123456', server=SERVER, expires_at=int(time.time()) + 30 * 86400,
                    **fields)


class Desktop:
    """An X display with a window manager and a system tray."""

    def __init__(self, work, screen='1280x1024', tray=True):
        self.processes = []
        self.screen = screen
        self.work = work
        self.tray = None
        self.env = dict(os.environ, HOME=str(work / 'desktop-home'))
        (work / 'desktop-home').mkdir()
        try:
            self.env['DISPLAY'] = self._start_xvfb(work)
            self._start(['openbox'], work / 'openbox.log')
            wait_for('the window manager', lambda: self._root_has('_NET_SUPPORTING_WM_CHECK'), timeout=60)
            if tray:
                self.start_tray()
        except BaseException:
            self.close()
            raise

    def start_tray(self):
        self.tray = self._start(['trayer', '--edge', 'top', '--align', 'right', '--widthtype', 'request',
                                 '--height', '32', '--SetDockType', 'true', '--transparent', 'false'],
                                self.work / 'trayer.log')

    def stop_tray(self):
        self.tray.terminate()
        self.tray.wait(timeout=5)
        self.processes.remove(self.tray)
        self.tray = None

    def _start_xvfb(self, work):
        # A display number of our own choosing, tried until one is free. Left to choose itself
        # (-displayfd alone), Xvfb goes by its abstract socket, which each network namespace
        # has on its own, while the lock files in /tmp are shared by the whole machine: beside
        # another run it can pick a number that is taken there and fail. Given a number, it
        # checks the lock file first and ends at once when another server holds it.
        # -noreset: by default the server starts over whenever its last client leaves, and a
        # client connecting meanwhile (the window manager, beside our first xprop) is refused.
        log = open(work / 'xvfb.log', 'wb')
        numbers = random.Random(os.getpid()).sample(range(100, 30000), 40)
        for number in numbers:
            read_end, write_end = os.pipe()
            xvfb = subprocess.Popen(
                ['Xvfb', f':{number}', '-displayfd', str(write_end), '-screen', '0', f'{self.screen}x24',
                 '-nolisten', 'tcp', '-noreset'], pass_fds=(write_end,), stdout=log, stderr=log)
            os.close(write_end)
            with os.fdopen(read_end, 'rb') as pipe:
                ready = pipe.readline()  # the number once it serves; nothing when it ended
            if ready.strip():
                self.processes.append(xvfb)
                return f':{number}'
            xvfb.wait()
        raise Failed('Xvfb found no free display number')

    def _start(self, command, log_path):
        log = open(log_path, 'ab')
        self.processes.append(subprocess.Popen(command, env=self.env, stdout=log, stderr=log))
        return self.processes[-1]

    def _root_has(self, atom):
        result = subprocess.run(['xprop', '-root', atom], env=self.env, capture_output=True, text=True)
        return result.returncode == 0 and 'window id' in result.stdout

    def xdotool(self, *args):
        subprocess.run(['xdotool', *map(str, args)], env=self.env, check=True, capture_output=True)

    def click(self, x, y, button=1):
        # Moving away first makes the pointer cross into the target, as a hand would.
        self.xdotool('mousemove', int(x) + 3, int(y) + 3)
        time.sleep(0.1)
        self.xdotool('mousemove', int(x), int(y))
        time.sleep(0.15)
        self.xdotool('click', button)

    def drag(self, start, end, steps=10):
        """Presses the primary button at `start`, moves to `end` in steps and lets go."""
        self.xdotool('mousemove', int(start[0]), int(start[1]))
        time.sleep(0.15)
        self.xdotool('mousedown', 1)
        time.sleep(0.3)
        for step in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * step / steps
            y = start[1] + (end[1] - start[1]) * step / steps
            self.xdotool('mousemove', int(x), int(y))
            time.sleep(0.05)
        time.sleep(0.2)
        self.xdotool('mouseup', 1)

    def geometry(self, xid):
        """The window's size on the screen, in device pixels."""
        result = subprocess.run(['xwininfo', '-id', str(xid)], env=self.env, capture_output=True, text=True)
        size = {}
        for line in result.stdout.splitlines():
            key, _, value = line.strip().partition(':')
            if key in ('Width', 'Height'):
                size[key.lower()] = int(value)
        return size

    def properties(self, xid, *names):
        """What the window manager reads of a window (xprop's text)."""
        result = subprocess.run(['xprop', '-id', str(xid), *names], env=self.env, capture_output=True, text=True)
        return result.stdout

    def wm_state(self, xid):
        """The window's state as the window manager keeps it (ICCCM WM_STATE): Normal,
        Iconic or Withdrawn; a withdrawn window may have none."""
        text = self.properties(xid, 'WM_STATE')
        return text.split('window state:', 1)[1].split()[0] if 'window state:' in text else 'Withdrawn'

    def map_state(self, xid):
        result = subprocess.run(['xwininfo', '-id', str(xid)], env=self.env, capture_output=True, text=True)
        for line in result.stdout.splitlines():
            if 'Map State:' in line:
                return line.split(':', 1)[1].strip()
        return None

    def picture(self, x, y, width, height):
        """A fingerprint of a screen area and how much its pixels vary."""
        result = subprocess.run(['import', '-window', 'root', '-crop', f'{width}x{height}+{x}+{y}',
                                 '-format', '%# %[fx:standard_deviation]', 'info:'],
                                env=self.env, capture_output=True, text=True)
        signature, _, spread = result.stdout.strip().partition(' ')
        return signature, float(spread or 0)

    def screenshot(self, path):
        subprocess.run(['import', '-window', 'root', str(path)], env=self.env, check=True, capture_output=True)

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class Program:
    """The program with a home of its own; `settings` is written before it starts."""

    def __init__(self, desktop, binary, work, name='program', settings=None, gnome_proxy=None, env=None):
        self.desktop = desktop
        self.binary = binary
        self.work = work / name
        self.home = self.work / 'home'
        self.config = self.home / '.config'
        self.data = self.home / '.local' / 'share'
        self.hook = self.work / 'hook'
        for folder in (self.config, self.data, self.hook):
            folder.mkdir(parents=True)
        if settings is not None:
            self.settings_path.parent.mkdir(parents=True)
            self.settings_path.write_text(json.dumps(settings, ensure_ascii=False, indent=2))
        if gnome_proxy is not None:
            self.gnome_settings_path.parent.mkdir(parents=True)
            self.gnome_settings_path.write_text(gnome_proxy)
        self.extra_env = env or {}
        self.process = None
        self.log_path = self.work / 'program.log'
        self.requests = 0

    @property
    def settings_path(self):
        return self.config / IDENTIFIER / 'settings.json'

    @property
    def gnome_settings_path(self):
        """Where GSettings' key-file backend keeps this home's settings."""
        return self.config / 'glib-2.0' / 'settings' / 'keyfile'

    def desktop_env(self):
        """A GNOME desktop whose settings live in this home, with no session bus."""
        return {'GSETTINGS_BACKEND': 'keyfile', 'XDG_CURRENT_DESKTOP': 'GNOME', 'HOME': str(self.home),
                'XDG_CONFIG_HOME': str(self.config), 'GIO_USE_PROXY_RESOLVER': 'gnome'}

    def environment(self):
        env = {
            'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'DISPLAY': self.desktop.env['DISPLAY'],
            'HOME': str(self.home), 'XDG_CONFIG_HOME': str(self.config), 'XDG_DATA_HOME': str(self.data),
            'XDG_CACHE_HOME': str(self.home / '.cache'), 'LANG': 'C.UTF-8', 'NO_AT_BRIDGE': '1',
            'TWVPN_TEST_HOOK_DIR': str(self.hook),
        }
        env.update(self.desktop_env())
        if 'TWVPN_TEST_LOCKS' in os.environ:
            env['TWVPN_TEST_LOCKS'] = os.environ['TWVPN_TEST_LOCKS']  # for the stand-in core
        env.update(self.extra_env)
        return env

    def start(self, docked=True, painted=True):
        self.log = open(self.log_path, 'ab')
        self.process = subprocess.Popen([str(self.binary)], env=self.environment(), stdout=self.log, stderr=self.log)
        # A web process that starts beside others on a busy machine can take a while; the hook
        # holds the script until the page has loaded.
        wait_for('the page to show a screen', lambda: self.running() and screen_shown(self, timeout=60.0),
                 timeout=60.0)
        if docked:
            wait_for('the tray icon to dock', lambda: (self.tray() or {}).get('embedded'))
        # As a person would, act only once the page is on the screen: the web view holds
        # input back until its first frame, which under Xvfb comes seconds after the page is
        # ready.
        if painted:
            self.wait_painted()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def ask(self, request, timeout=30.0):
        """One request to the test hook; its answer."""
        return self.answer_to(self.send(request), timeout)

    def send(self, request):
        """Hands a request to the test hook without waiting; answer_to() reads its answer."""
        check(self.running(), f'the program has ended (code {self.process.returncode}) {self.log_text()}')
        self.requests += 1
        stem = self.hook / f'r{self.requests}'
        part = stem.with_suffix('.part')
        part.write_text(json.dumps(request))
        part.rename(stem.with_suffix('.request'))
        return request, stem.with_suffix('.answer')

    def answer_to(self, sent, timeout=30.0):
        request, answer = sent
        wait_for(f'the answer to {request}', lambda: answer.exists() or not self.running(), timeout, 0.02)
        check(answer.exists(), f'the program ended before answering {request}')
        reply = json.loads(answer.read_text())
        answer.unlink()
        return reply

    def page(self, body):
        reply = self.ask({'script': body})
        check(reply['ok'], f'page script failed: {reply.get("error")}')
        return reply['value']

    def tray(self):
        return self.ask({'tray': 'main'})['value']

    def window(self):
        return self.ask({'window': True})['value']

    def menu_texts(self):
        return [None if item.get('separator') else item['text'] for item in self.tray()['menu']['items']]

    def read_settings(self):
        return json.loads(self.settings_path.read_text())

    # Real input -------------------------------------------------------------------------

    def click_tray(self, button):
        window = self.window()
        area = self.tray()['geometry']
        scale = window['scale']
        self.desktop.click((area['x'] + area['width'] / 2) * scale, (area['y'] + area['height'] / 2) * scale,
                           button)

    def open_tray_menu(self):
        self.click_tray(3)
        return wait_for('the tray menu to open', lambda: self.tray()['menu']['open'])

    def choose_from_tray(self, item_id):
        self.open_tray_menu()
        items = self.tray()['menu']['items']
        item = next(item for item in items if item.get('id') == item_id)
        area = item['area']
        scale = self.window()['scale']
        self.desktop.click((area['x'] + area['width'] / 2) * scale, (area['y'] + area['height'] / 2) * scale)

    def element_centre(self, selector):
        """Where the page element is on the screen, in device pixels."""
        box = self.page(f'const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();'
                        ' return [r.left + r.width / 2, r.top + r.height / 2];')
        window = self.window()
        return (window['x'] + box[0]) * window['scale'], (window['y'] + box[1]) * window['scale']

    def click_page(self, selector):
        self.desktop.click(*self.element_centre(selector))

    def wait_painted(self):
        """Until the window shows a screen below its title and map, and has stopped changing.
        Under Xvfb the web view's first frames can come seconds after the page is ready."""
        window = self.window()
        scale = window['scale']
        x, y, width, height = (int(window[key] * scale) for key in ('x', 'y', 'width', 'height'))
        lower_half = (x, y + height // 2, width, height // 2)
        seen = []

        def settled():
            seen.append(self.desktop.picture(*lower_half))
            last = seen[-4:]
            if len(last) < 4 or any(spread <= 0.02 for _, spread in last):
                return False
            # The connected screen breathes and ticks, so it never holds still for long: once it
            # has been drawn for a good while, take it as it is.
            return len({signature for signature, _ in last}) == 1 or len(seen) >= 24
        # Each picture takes a while on a loaded machine, so the deadline is generous: it only
        # bounds a window that never paints.
        wait_for('the window to be painted', settled, timeout=120.0, interval=0.15,
                 describe=lambda: [f'{signature[:8]} {spread:.3f}' for signature, spread in seen[-4:]])

    # The end ----------------------------------------------------------------------------

    def start_again(self, **changes):
        """Another start of the program for the same user while this one runs, with
        `changes` to its environment (None removes a variable); its exit code."""
        env = self.environment()
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        with open(self.work / 'later-start.log', 'ab') as log:
            later = subprocess.Popen([str(self.binary)], env=env, stdout=log, stderr=log)
            try:
                return later.wait(timeout=30)
            except subprocess.TimeoutExpired:
                later.kill()
                later.wait()
                raise Failed('a later start did not end within 30 s: it runs beside the first')

    def wait_exit(self, timeout=15.0):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f'the program did not end within {timeout} s')

    def stop(self):
        if self.running():
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def log_text(self):
        try:
            return self.log_path.read_text(errors='replace')
        except OSError:
            return ''

    def web_processes(self):
        """The web processes that WebKit started for the program, however deep below it."""
        # The kernel keeps 15 characters of the name: "WebKitWebProces".
        return self.webkit_processes('WebKitWebProces')

    def webkit_processes(self, name='WebKit'):
        """The processes whose name starts with `name` (any of WebKit's by default) below the
        program, however deep."""
        parents = {}
        names = {}
        for entry in Path('/proc').iterdir():
            if not entry.name.isdigit():
                continue
            try:
                fields = (entry / 'stat').read_text().rsplit(')', 1)[1].split()
                names[int(entry.name)] = (entry / 'comm').read_text().strip()
            except OSError:
                continue
            if fields[0] != 'Z':
                parents[int(entry.name)] = int(fields[1])

        def below_program(pid):
            while pid in parents:
                pid = parents[pid]
                if pid == self.process.pid:
                    return True
            return False
        return [pid for pid, parent in parents.items()
                if names.get(pid, '').startswith(name) and below_program(pid)]

    def core_processes(self):
        """Stand-in cores that work in this program's folders (zombies do not count)."""
        found = []
        for entry in Path('/proc').iterdir():
            if not entry.name.isdigit():
                continue
            try:
                arguments = (entry / 'cmdline').read_bytes().split(b'\0')
                state = (entry / 'stat').read_text().rsplit(')', 1)[1].split()[0]
            except OSError:
                continue
            if state != 'Z' and arguments and arguments[0].endswith(b'/sing-box') and \
                    any(str(self.home).encode() in argument for argument in arguments):
                found.append(int(entry.name))
        return found


def system_proxy(program):
    """The desktop's proxy settings in the program's home: GNOME's keys that are set, as
    "<path>/<key>" with GVariant text. Read from the file, as any other process would."""
    path = program.gnome_settings_path
    if not path.exists():
        return {}
    parser = configparser.RawConfigParser(strict=False)
    parser.optionxform = str
    parser.read_string(path.read_text())
    return {f'{group}/{key}': value for group in parser.sections() if group.startswith('system/proxy')
            for key, value in parser.items(group)}


def ours_in_force(program):
    values = system_proxy(program)
    return all(values.get(key) == value for key, value in OURS.items())


def gnome_proxy(mode, host, port):
    """GNOME's proxy settings as a user has them: a mode and an HTTP proxy."""
    return f"[system/proxy]\nmode='{mode}'\n\n[system/proxy/http]\nhost='{host}'\nport={port}\n"


def resolve(program, address):
    """What GLib's proxy resolver answers for `address` on the program's desktop."""
    env = dict(os.environ, **program.desktop_env())
    env.pop('DBUS_SESSION_BUS_ADDRESS', None)
    answer = subprocess.run(['/usr/bin/python3', '-c', RESOLVER, address], env=env, capture_output=True,
                            text=True, timeout=30)
    check(answer.returncode == 0, f'the resolver failed: {answer.stderr}')
    return answer.stdout.strip()


class Skipped(Exception):
    """The case cannot run here; it says why."""


# An address of the benchmarking range, which the program's bypass list leaves to the proxy,
# for a page that is not on loopback: browsers never send loopback addresses to a proxy.
PAGE_ADDRESS = '198.18.0.1'


def routes():
    """Every IPv4 and IPv6 route of this network namespace, in every table."""
    found = []
    for family in ('-4', '-6'):
        answer = subprocess.run(['ip', '-j', family, 'route', 'show', 'table', 'all'], capture_output=True,
                                text=True, timeout=30)
        if answer.returncode != 0:
            raise Skipped(f'cannot list the routes: {answer.stderr.strip()}')
        found += json.loads(answer.stdout or '[]')
    return found


@contextlib.contextmanager
def page_address_of_our_own():
    """PAGE_ADDRESS on the loopback device, only in a network namespace where loopback is all
    there is (the private one that the test run made): nothing sent to it can leave."""
    if shutil.which('ip') is None:
        raise Skipped('no ip command')
    elsewhere = [route for route in routes() if route.get('dev') != 'lo']
    if elsewhere:
        raise Skipped(f'not in a private network namespace (a route leaves loopback: {elsewhere[0]})')
    added = subprocess.run(['ip', 'addr', 'replace', f'{PAGE_ADDRESS}/32', 'dev', 'lo'], capture_output=True,
                           text=True, timeout=30)
    if added.returncode != 0:
        raise Skipped(f'cannot add {PAGE_ADDRESS} to loopback: {added.stderr.strip()}')
    try:
        yield PAGE_ADDRESS
    finally:
        subprocess.run(['ip', 'addr', 'del', f'{PAGE_ADDRESS}/32', 'dev', 'lo'], capture_output=True, timeout=30)


class PageServer:
    """A plain HTTP server on `address` that answers every path with a page that names it,
    and keeps the paths asked for."""

    def __init__(self, address):
        self.paths = []
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                body = f'<!DOCTYPE html><title>page</title><p id="said">{self.path}</p>'.encode()
                self.send_response(200)
                self.send_header('Content-Type', 'text/html; charset=utf-8')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.base = f'http://{address}:{self.server.server_address[1]}'
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def browse(program, url):
    """The page that a real Chromium shows for `url`, started as the user would start it on the
    program's desktop: the same home and GNOME settings, no proxy flag."""
    profile = Path(tempfile.mkdtemp(prefix='chromium-', dir=program.work))
    env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'XDG_DATA_HOME': str(program.data),
           'XDG_CACHE_HOME': str(program.home / '.cache'), 'LANG': 'C.UTF-8'}
    env.update(program.desktop_env())
    command = ['/usr/bin/chromium', '--headless=new', f'--user-data-dir={profile}', '--no-first-run',
               '--disable-gpu', '--dump-dom', url]
    if os.getuid() == 0:
        command.insert(1, '--no-sandbox')
    answer = subprocess.run(command, env=env, capture_output=True, text=True, timeout=150)
    shutil.rmtree(profile, ignore_errors=True)
    return answer.stdout, answer.stderr[-2000:]


# The cases -------------------------------------------------------------------------------

CASES = {}
SCREENS = {}
WITHOUT_TRAY = set()


def case(function=None, *, screen=None, tray=True):
    """Registers a case; `screen` asks for a display of that size, `tray` for a system tray."""
    def register(function):
        CASES[function.__name__] = function
        if screen:
            SCREENS[function.__name__] = screen
        if not tray:
            WITHOUT_TRAY.add(function.__name__)
        return function
    return register(function) if function else register


class Run:
    """What a case gets: the display, a scratch folder and a way to start programs."""

    def __init__(self, desktop, binary, work, artifacts, name, service_binary=None):
        self.desktop = desktop
        self.binary = binary
        self.service_binary = service_binary
        self.service = None
        self.work = work
        self.artifacts = artifacts
        self.name = name
        self.programs = []

    def program(self, **options):
        program = Program(self.desktop, self.binary, self.work, name=f'program{len(self.programs)}', **options)
        self.programs.append(program)
        return program

    def start_service(self):
        """The test build's service address: a subscription for token AbCdEf123456 and the
        IP-information answer (Darkhan, MN, 192.0.2.9)."""
        self.service = subprocess.Popen([str(self.service_binary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(self.work / 'service.log', 'wb'))
        check(self.service.stdout.readline().strip() == b'ready', 'the test service did not start')

    def stop_service(self):
        if self.service:
            self.service.stdin.close()
            self.service.wait(timeout=10)
            self.service = None

    def screenshot(self, label, program=None):
        """The whole screen, once `program`'s window (if given) has been painted."""
        if program:
            program.wait_painted()
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.desktop.screenshot(self.artifacts / f'{self.name}-{label}.png')


@case
def first_start(run):
    """Without a settings file the program writes the empty record and speaks Mongolian."""
    program = run.program()
    check(not program.settings_path.exists(), 'the settings file exists before the first start')
    program.start()
    check(program.settings_path.read_text() == EMPTY_SETTINGS,
          f'settings.json after the first start: {program.settings_path.read_text()!r}')
    tray = program.tray()
    check(program.menu_texts() == MONGOLIAN_MENU, f'tray menu: {program.menu_texts()}')
    check(all(item.get('enabled', True) for item in tray['menu']['items']), 'a tray item starts disabled')
    check(tray['tooltip'] == 'TARNWICKEL VPN', f'tooltip: {tray["tooltip"]!r}')
    check(program.page("return !document.getElementById('signin').hidden"), 'the sign-in screen is not shown')
    window = program.window()
    check(window['active'], 'the window did not take the focus')
    check((window['width'], window['height']) == (400, 660), f'window size {window}')
    check(abs(window['x'] + 200 - 640) <= 1 and abs(window['y'] + 330 - 512) <= 1, f'not centred: {window}')

    # The window as the window manager sees it: its title, no frame, no resizing or
    # maximising but minimising and closing, a taskbar entry, the icon's images.
    properties = run.desktop.properties(window['xid'], '_NET_WM_NAME', '_MOTIF_WM_HINTS', 'WM_NORMAL_HINTS',
                                        '_NET_WM_ALLOWED_ACTIONS', '_NET_WM_STATE', '_NET_WM_ICON')
    check('_NET_WM_NAME(UTF8_STRING) = "TARNWICKEL VPN"' in properties, 'title')
    check('_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x2c, 0x0' in properties,
          'the frame hints are not: functions move, minimise, close; no decorations')
    check('minimum size: 400 by 660' in properties and 'maximum size: 400 by 660' in properties, 'resizable')
    actions = properties.split('_NET_WM_ALLOWED_ACTIONS(ATOM) =', 1)[1].split('\n', 1)[0]
    check('_NET_WM_ACTION_MINIMIZE' in actions and '_NET_WM_ACTION_CLOSE' in actions, f'actions: {actions}')
    check('MAXIMIZE' not in actions and '_NET_WM_ACTION_RESIZE' not in actions, f'actions: {actions}')
    check('SKIP_TASKBAR' not in properties, 'the window has no taskbar entry')
    for size in (16, 24, 32, 48, 64):  # GTK leaves the 256-pixel image out of _NET_WM_ICON
        check(f'Icon ({size} x {size})' in properties, f'no {size}-pixel icon image')
    run.screenshot('sign-in-mn', program)


@case
def tray_language(run):
    """Only a stored "en", exactly, gives the English menu; the page follows the same record."""
    for lang, menu in [('en', ENGLISH_MENU), ('EN', MONGOLIAN_MENU), ('en ', MONGOLIAN_MENU),
                       ('mn', MONGOLIAN_MENU)]:
        program = run.program(settings=settings(lang=lang))
        program.start()
        check(program.menu_texts() == menu, f'lang {lang!r}: tray menu {program.menu_texts()}')
        if lang == 'en':
            check(program.page("return document.getElementById('si-go').textContent") == 'Sign in',
                  'the page is not in English')
            run.screenshot('sign-in-en', program)
        program.stop()


@case
def tray_quit(run):
    """The tray's quit ends the program with 0."""
    program = run.program()
    program.start()
    program.choose_from_tray('quit')
    code = program.wait_exit()
    check(code == 0, f'exit code {code} after quit; {program.log_text()}')


@case
def tray_quit_restores_proxy(run):
    """Quit while connected in proxy mode stops the core and puts the user's proxy back."""
    program = run.program(settings=signed_in(mode='proxy', lang='en'),
                          gnome_proxy=gnome_proxy('manual', 'office-proxy', 3128))
    user = system_proxy(program)
    program.start()
    program.choose_from_tray('toggle')
    wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Disconnect')
    check(ours_in_force(program), f'our proxy is not applied: {system_proxy(program)}')
    check(program.core_processes(), 'no core runs while connected')
    check(program.tray()['tooltip'] == 'TARNWICKEL VPN · Монгол IP', 'the tooltip does not say connected')
    program.choose_from_tray('quit')
    code = program.wait_exit()
    check(code == 0, f'exit code {code} after quit')
    check(system_proxy(program) == user, f'the user\'s proxy is not back: {system_proxy(program)}')
    check(program.read_settings()['proxy_saved'] is None, 'settings.json still holds the saved proxy')
    check(not program.core_processes(), 'a core outlived the program')


@case
def window_manager_close(run):
    """Alt+F4 from the window manager ends the program with 0, and the full stop runs: the
    core ends and, in proxy mode, the user's proxy is back."""
    program = run.program(settings=signed_in(mode='proxy'), gnome_proxy=gnome_proxy('none', 'home-proxy', 8080))
    user = system_proxy(program)
    program.start()
    program.choose_from_tray('toggle')
    wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Салгах')
    check(ours_in_force(program), f'our proxy is not applied: {system_proxy(program)}')
    cores = program.core_processes()
    check(len(cores) == 1, f'cores while connected: {cores}')
    run.desktop.xdotool('windowactivate', program.window()['xid'])
    wait_for('the window to be active', lambda: program.window()['active'])
    run.desktop.xdotool('key', 'alt+F4')
    code = program.wait_exit()
    check(code == 0, f'exit code {code} after the window manager closed the window')
    check(system_proxy(program) == user, f'the user\'s proxy is not back: {system_proxy(program)}')
    check(program.read_settings()['proxy_saved'] is None, 'settings.json still holds the saved proxy')
    check(not program.core_processes(), 'the core outlived the program')


@case
def close_button_hides(run):
    """The page's close button hides the window; a left click on the tray icon brings it back
    and never opens the menu."""
    program = run.program()
    program.start()
    xid = program.window()['xid']
    program.click_page('#close')
    wait_for('the window to hide', lambda: not program.window()['visible'])
    check(run.desktop.map_state(xid) == 'IsUnMapped', 'the window is still mapped')
    check(program.running(), 'the close button ended the program')
    run.screenshot('hidden')

    program.click_tray(1)
    wait_for('the window to come back', lambda: program.window()['visible'])
    wait_for('the window to take the focus', lambda: program.window()['active'])
    check(run.desktop.map_state(xid) == 'IsViewable', 'the window is not viewable again')
    time.sleep(0.5)  # a menu opened by the click would be mapped by now
    check(not program.tray()['menu']['open'], 'a left click opened the tray menu')
    run.screenshot('shown-again', program)
    program.choose_from_tray('quit')
    check(program.wait_exit() == 0, 'quit after showing the window again did not end with 0')


@case(tray=False)
def close_button_without_tray(run):
    """Without a system tray the page's close button minimises the window instead of hiding
    it, and the program says so once. Once a tray has docked the icon the button hides the
    window again; should the tray then go away, the hidden window comes back minimised."""
    program = run.program()
    program.start(docked=False)
    xid = program.window()['xid']
    for _ in range(2):
        program.click_page('#close')
        wait_for('the window to be minimised', lambda: program.window()['minimized'])
        check(run.desktop.wm_state(xid) == 'Iconic', f'WM_STATE: {run.desktop.wm_state(xid)}')
        check(program.window()['visible'] and program.running(), 'the window was hidden or the program ended')
        run.desktop.xdotool('windowactivate', xid)
        wait_for('the window to come back', lambda: not program.window()['minimized'])
        program.wait_painted()
    told = program.log_text().count('no system tray')
    check(told == 1, f'the missing tray was told {told} times: {program.log_text()}')

    run.desktop.start_tray()
    wait_for('the tray icon to dock', lambda: program.tray()['embedded'])
    program.click_page('#close')
    wait_for('the window to hide', lambda: not program.window()['visible'])
    check(run.desktop.wm_state(xid) == 'Withdrawn', f'WM_STATE: {run.desktop.wm_state(xid)}')

    run.desktop.stop_tray()
    wait_for('the window to come back minimised', lambda: run.desktop.wm_state(xid) == 'Iconic')
    check(program.window()['minimized'], 'the window came back, but not minimised')
    check(program.log_text().count('no system tray') == 1, f'told again: {program.log_text()}')


@case
def page_api_permissions(run):
    """The page may hide, minimise and drag its window; closing, showing, moving or sizing it
    and the link opener are refused with a rejected promise, and nothing happens."""
    program = run.program(settings=settings(lang='en'))
    program.start()
    before = program.window()
    refused = program.page("""
        const api = window.__TWVPN__;
        const attempts = {
          close: () => api.window.close(), show: () => api.window.show(),
          setPosition: () => api.window.setPosition(5, 5), setSize: () => api.window.setSize(900, 900),
          open: () => api.opener.open('https://example.com/'),
          unknown: () => window.webkit.messageHandlers.twvpn.postMessage(
              JSON.stringify({kind: 'operation', name: 'window|destroy', args: {}})).then(JSON.parse),
        };
        const outcome = {};
        for (const [name, attempt] of Object.entries(attempts)) {
          try {
            const value = await attempt();
            outcome[name] = value && value.ok === false ? 'refused: ' + value.value : 'allowed';
          } catch (error) {
            outcome[name] = 'refused: ' + error;
          }
        }
        return outcome;""")
    for name, outcome in refused.items():
        check(outcome.startswith('refused') and 'not allowed' in outcome, f'{name}: {outcome}')
    after = program.window()
    check(after['visible'] and (after['x'], after['y'], after['width'], after['height']) ==
          (before['x'], before['y'], before['width'], before['height']), f'the window changed: {before} -> {after}')

    answers = program.page("""
        const api = window.__TWVPN__;
        const settle = (promise) => promise.then((value) => ['resolved', value], (error) => ['rejected', error]);
        return [await settle(api.invoke('get_state')), await settle(api.invoke('Get_state')),
                await settle(api.invoke('set_lang', {})), await settle(api.app.getName())];""")
    check(answers[0][0] == 'resolved' and answers[0][1]['lang'] == 'en', f'get_state: {answers[0]}')
    check(answers[1][0] == 'rejected', f'a command name in the wrong case: {answers[1]}')
    check(answers[2][0] == 'rejected' and 'lang' in answers[2][1], f'a missing argument: {answers[2]}')
    check(answers[3] == ['resolved', 'TARNWICKEL VPN'], f'the application name: {answers[3]}')

    # The title bar's drag region moves the window with the pointer.
    start = program.element_centre('.brand span')
    scale = before['scale']
    run.desktop.drag(start, (start[0] + 120, start[1] + 80))
    moved = wait_for('the window to move', lambda: (lambda w: w if (w['x'], w['y']) != (before['x'], before['y'])
                                                                 else None)(program.window()))
    check(abs((moved['x'] - before['x']) * scale - 120) <= 3 and abs((moved['y'] - before['y']) * scale - 80) <= 3,
          f'dragged by (120, 80) but the window went from {before} to {moved}')

    # The page's minimise button, and back through the tray.
    xid = before['xid']
    program.click_page('#min')
    wait_for('the window to be minimised', lambda: program.window()['minimized'])
    check(program.running(), 'minimising ended the program')
    program.click_tray(1)
    wait_for('the window to come back', lambda: (lambda w: w['visible'] and not w['minimized'])(program.window()))
    check(run.desktop.map_state(xid) == 'IsViewable', 'the window is not viewable again')


@case
def page_call_bounds(run):
    """A page message nested deeper than 128 or larger than 64 KiB is answered with an error
    and nothing else happens; one nested 128 deep is answered as usual."""
    program = run.program(settings=settings(lang='en'))
    program.start(painted=False)
    answers = program.page("""
        const post = (text) => window.webkit.messageHandlers.twvpn.postMessage(text).then(JSON.parse);
        const nested = (depth) => '{"kind":"command","name":"get_state","args":{"a":' +
            '['.repeat(depth - 2) + ']'.repeat(depth - 2) + '}}';
        const large = '{"kind":"command","name":"set_lang","args":{"lang":"' + 'x'.repeat(64 * 1024) + '"}}';
        return [await post(nested(100000)), await post(nested(129)), await post(large), await post(nested(128))];""")
    check(answers[0]['ok'] is False and 'larger than' in answers[0]['value'], f'100,000 deep: {answers[0]}')
    check(answers[1]['ok'] is False and 'nested deeper' in answers[1]['value'], f'129 deep: {answers[1]}')
    check(answers[2]['ok'] is False and 'larger than' in answers[2]['value'], f'over 64 KiB: {answers[2]}')
    check(answers[3]['ok'] is True and answers[3]['value']['lang'] == 'en', f'128 deep: {answers[3]}')
    check(program.read_settings()['lang'] == 'en', 'the refused set_lang ran')
    state = program.page("return await window.__TWVPN__.invoke('get_state');")
    check(program.running() and state['lang'] == 'en', f'after the refusals: {state}')


@case
def page_policy(run):
    """The page is served with its policy: an inline script or handler added to the page does
    not run, and a fetch to the page's own origin is blocked."""
    program = run.program()
    program.start()
    outcome = program.page("""
        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.head.append(script);
        const image = document.createElement('img');
        image.setAttribute('onerror', 'window.handlerRan = true;');
        image.src = 'data:,not-an-image';
        document.body.append(image);
        await new Promise((resolve) => setTimeout(resolve, 300));
        let fetched;
        try {
          await fetch(location.origin + '/app.js');
          fetched = 'fetched';
        } catch (error) {
          fetched = 'blocked';
        }
        const styled = getComputedStyle(document.getElementById('signin')).display;
        return {inline: !!window.inlineRan, handler: !!window.handlerRan, fetched, styled,
                origin: location.origin, api: typeof window.__TWVPN__.invoke};""")
    check(outcome['origin'] == 'twvpn://localhost', f'origin: {outcome}')
    check(not outcome['inline'], 'an inline script ran')
    check(not outcome['handler'], 'an inline event handler ran')
    check(outcome['fetched'] == 'blocked', 'a fetch to the page\'s own origin was not blocked')
    check(outcome['styled'] == 'flex' and outcome['api'] == 'function', f'the page itself is broken: {outcome}')


def screen_shown(program, timeout=30.0):
    """Whether the page shows one of its screens; a script that meets a dying page counts as
    not yet."""
    reply = program.ask({'script': "return document.readyState === 'complete' &&"
                                   " [...document.querySelectorAll('.screen')].some((s) => !s.hidden);"}, timeout)
    return reply['ok'] and reply['value']


@case
def web_process_killed(run):
    """When the page's web process dies, the page is loaded again rather than the window
    left blank."""
    program = run.program()
    program.start()
    killed = program.web_processes()
    check(killed, 'no web process found below the program')
    for pid in killed:
        os.kill(pid, signal.SIGKILL)

    wait_for('the page to come back', lambda: screen_shown(program), timeout=40, interval=0.3)
    check(not set(program.web_processes()) & set(killed), 'a killed web process is still there')
    program.wait_painted()
    state = program.page("return await window.__TWVPN__.invoke('get_state');")
    check(state['signed_in'] is False, f'the page API after the reload: {state}')
    check(program.running(), 'the program ended')


@case
def answers_stay_with_their_page(run):
    """A connect from the page runs when the page loads again, by a reload or after its web
    process died: the new page's calls get their own answers, and the program goes on."""
    program = run.program(settings=signed_in(lang='en'))
    program.start(painted=False)
    for what in ('a reload', 'the web process died'):
        program.page("window.oldPage = true; window.__TWVPN__.invoke('connect'); return true;")
        if what == 'a reload':
            program.page('setTimeout(() => location.reload(), 0); return true;')
        else:
            for pid in program.web_processes():
                os.kill(pid, signal.SIGKILL)

        def new_page():
            reply = program.ask({'script': "return !window.oldPage && document.readyState === 'complete' &&"
                                           " [...document.querySelectorAll('.screen')].some((s) => !s.hidden);"})
            return reply['ok'] and reply['value']
        wait_for(f'the page to load again after {what}', new_page, timeout=40, interval=0.1)
        answers = program.page("""
            const api = window.__TWVPN__;
            const settle = (promise) => promise.then((value) => ['resolved', value], (error) => ['rejected', error]);
            return await Promise.all([settle(api.app.getName()), settle(api.invoke('connect'))]);""")
        check(answers[0] == ['resolved', 'TARNWICKEL VPN'], f'{what}: the application name: {answers[0]}')
        check(answers[1][0] == 'resolved' and answers[1][1]['connected'], f'{what}: connect: {answers[1]}')
        state = program.page("return await window.__TWVPN__.invoke('disconnect');")
        check(not state['connected'], f'{what}: disconnect: {state}')
    check(program.running(), 'the program ended')


@case
def tray_toggle_without_server(run):
    """The tray's toggle while signed out fails with "expired": the page shows it and the
    hidden window comes back to the front, also once the hidden window has given its page up."""
    for given_up in (False, True):
        program = run.program()
        program.start()
        program.click_page('#close')
        wait_for('the window to hide', lambda: not program.window()['visible'])
        if given_up:
            wait_for('the web process to end', lambda: not program.web_processes(), timeout=40)
        program.choose_from_tray('toggle')
        wait_for('the window to come back', lambda: program.window()['visible'])
        wait_for('the window to take the focus', lambda: program.window()['active'])
        text = wait_for('the error on the page',
                        lambda: program.page("return document.getElementById('err').textContent"))
        check(text == 'Эрхийн хугацаа дууссан байна.', f'page given up {given_up}: error line {text!r}')
        check(not program.core_processes(), 'a core started without a server')
        check(program.menu_texts()[0] == 'Холбогдох', 'the toggle item changed')
        program.stop()


def hide_until_page_ends(program):
    """The page's close button, then the wait past the grace time until the hidden window has
    given its web view up and WebKit has ended the page's web and network processes."""
    program.click_page('#close')
    wait_for('the window to hide', lambda: not program.window()['visible'])
    wait_for('the web and network processes to end', lambda: not program.webkit_processes(), timeout=40)
    check(program.running(), 'the program ended with its page')


def page_text(program, element):
    return program.page(f"return document.getElementById('{element}').textContent")


@case
def hidden_page_signed_out(run):
    """A window hidden for a while lets its web process end; the tray brings it back on the
    sign-in screen, and the page's commands work again."""
    program = run.program()
    program.start()
    hide_until_page_ends(program)
    # A page script asked meanwhile waits for the page rather than fail; once loaded, the page
    # shows its screen when get_state has answered.
    waiting = program.send({'script': """
        while ([...document.querySelectorAll('.screen')].every((s) => s.hidden)) {
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        return !document.getElementById('signin').hidden;"""})
    program.choose_from_tray('open')
    wait_for('the window to come back', lambda: program.window()['visible'])
    reply = program.answer_to(waiting)
    check(reply == {'ok': True, 'value': True}, f'the waiting script: {reply}')
    check(program.web_processes(), 'the page came back without a web process')
    program.wait_painted()
    check(program.menu_texts()[0] == 'Холбогдох', f'tray: {program.menu_texts()}')
    program.click_page('#lang')
    wait_for('the English tray item', lambda: program.menu_texts()[0] == 'Connect')
    check(program.read_settings()['lang'] == 'en', 'the language change is not saved')
    run.screenshot('sign-in-after-hiding', program)


@case
def tray_press_prepares_the_page(run):
    """A button going down on the tray icon starts the page of a window that has given it up,
    since the window may be asked for next; a menu closed without a choice leaves the window
    hidden, and the page goes again after the grace time."""
    program = run.program()
    program.start()
    hide_until_page_ends(program)
    program.open_tray_menu()
    wait_for('a web process for the page', lambda: program.web_processes(), timeout=40)
    program.desktop.xdotool('key', 'Escape')
    wait_for('the tray menu to close', lambda: not program.tray()['menu']['open'])
    check(not program.window()['visible'], 'the window showed with no choice made')
    wait_for('the web process to end again', lambda: not program.web_processes(), timeout=40)
    program.choose_from_tray('open')
    wait_for('the window to come back', lambda: program.window()['visible'])
    wait_for('the sign-in screen', lambda: program.page("return !document.getElementById('signin').hidden"))
    program.wait_painted()


@case
def hidden_page_connected(run):
    """Connected, hidden past the grace time and opened again: the page shows the connection.
    Hidden again, the core dies; the watchdog's state push and "error" find no page and harm
    nothing, and the page opened afterwards shows the disconnected state with the error, and
    connects again."""
    program = run.program(settings=signed_in(lang='en'))
    program.start()
    program.click_page('#power')
    wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Disconnect')
    hide_until_page_ends(program)
    program.click_tray(1)
    wait_for('the window to come back', lambda: program.window()['visible'])
    wait_for('the page to say connected', lambda: page_text(program, 'st-main') == 'Connected')
    check(not program.page("return document.getElementById('home').hidden"), 'the home screen is not shown')

    hide_until_page_ends(program)
    cores = program.core_processes()
    check(len(cores) == 1, f'cores while connected: {cores}')
    os.kill(cores[0], signal.SIGKILL)
    wait_for('the watchdog to disconnect', lambda: program.menu_texts()[0] == 'Connect', timeout=30)
    check(program.running() and not program.window()['visible'], 'the program ended or showed its window')
    program.choose_from_tray('open')
    wait_for('the window to come back', lambda: program.window()['visible'])
    wait_for('the page to say not connected', lambda: page_text(program, 'st-main') == 'Not connected')
    wait_for('the watchdog\'s error on the page',
             lambda: page_text(program, 'err') == 'The VPN did not start. Please try again.',
             describe=lambda: page_text(program, 'err'))
    run.screenshot('disconnected-while-hidden', program)
    program.click_page('#power')
    wait_for('the tray to say connected again', lambda: program.menu_texts()[0] == 'Disconnect')
    wait_for('the page to say connected again', lambda: page_text(program, 'st-main') == 'Connected')
    program.choose_from_tray('quit')
    check(program.wait_exit() == 0, 'quit did not end with 0')


@case
def web_process_keeps_failing(run):
    """A page whose web process dies as soon as it comes is loaded again less and less often,
    said once on the error stream rather than once a failure; it comes back in the end."""
    program = run.program()
    program.start()
    killed = set()
    for failure in range(4):
        # Killed once its page has loaded (the hook answers then): a process killed while WebKit
        # still waits for it to start takes the program down with it.
        def loaded_again():
            return program.ask({'script': 'return 1'})['ok'] and set(program.web_processes()) - killed
        fresh = wait_for(f'page {failure + 1} to load', loaded_again, timeout=60, interval=0.2)
        for pid in fresh:
            os.kill(pid, signal.SIGKILL)
        killed |= fresh
    wait_for('the page to come back', lambda: screen_shown(program), timeout=60, interval=0.3)
    log = program.log_text()
    check(log.count('keeps failing') == 1, f'"keeps failing" said {log.count("keeps failing")} times: {log}')
    check(log.count('web process ended') == 1, f'one line per failure: {log}')


@case
def tray_toggle_while_connected(run):
    """The tray's toggle connects, and while connected it disconnects: the core ends, the item
    and the tooltip say so, and the page follows."""
    program = run.program(settings=signed_in(lang='en'))
    program.start()
    program.choose_from_tray('toggle')
    wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Disconnect')
    check(len(program.core_processes()) == 1, 'no core runs while connected')
    wait_for('the page to say connected',
             lambda: program.page("return document.getElementById('st-main').textContent") == 'Connected')
    program.choose_from_tray('toggle')
    wait_for('the tray to say disconnected', lambda: program.menu_texts()[0] == 'Connect')
    wait_for('the core to end', lambda: not program.core_processes(), timeout=5)
    check(program.tray()['tooltip'] == 'TARNWICKEL VPN', f'tooltip: {program.tray()["tooltip"]!r}')
    wait_for('the page to say disconnected',
             lambda: program.page("return document.getElementById('st-main').textContent") != 'Connected')
    program.choose_from_tray('quit')
    check(program.wait_exit() == 0, 'quit did not end with 0')


@case
def tray_quit_while_connecting(run):
    """Quit chosen from the tray while a connect from the tray waits for its core, round after
    round: the program ends with 0 each time and leaves no core behind."""
    rounds = 20
    within_wait = 0
    for round_number in range(rounds):
        program = run.program(settings=signed_in(lang='en'))
        program.start(painted=False)
        area = program.tray()['geometry']
        scale = program.window()['scale']
        centre = int((area['x'] + area['width'] / 2) * scale), int((area['y'] + area['height'] / 2) * scale)

        def choose(keys):
            # The menu's keys rather than its items' places: quicker than a round of the hook.
            run.desktop.xdotool('mousemove', *centre)
            run.desktop.xdotool('click', 3)
            wait_for('the tray menu to open', lambda: program.tray()['menu']['open'], interval=0.02)
            run.desktop.xdotool('key', *keys)
        choose(['Down', 'Return'])  # the first item, "toggle"
        wait_for('the core to start', program.core_processes, timeout=10, interval=0.02)
        started = time.monotonic()
        choose(['Up', 'Return'])  # the last item, "quit"
        if time.monotonic() - started < 1.0:
            within_wait += 1
        code = program.wait_exit()
        check(code == 0, f'round {round_number}: exit code {code}; {program.log_text()}')
        wait_for(f'round {round_number}: no core left', lambda: not program.core_processes(), timeout=5)
    print(f'quit chosen within the connect\'s wait in {within_wait} of {rounds} rounds')
    check(within_wait > 0, 'quit never came while the connect waited for its core')


@case
def killed_while_connected(run):
    """A proxy left applied by a kill -9 is put back at the next start, and no core is left."""
    program = run.program(settings=signed_in(mode='proxy'), gnome_proxy=gnome_proxy('manual', 'office-proxy', 3128))
    user = system_proxy(program)
    program.start()
    program.choose_from_tray('toggle')
    wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Салгах')
    saved = program.read_settings()['proxy_saved']
    check(saved and json.loads(saved['server']) == {
        'gnome': {'mode': "'manual'", 'http.host': "'office-proxy'", 'http.port': '3128'}}, f'saved proxy: {saved}')
    program.process.kill()
    program.process.wait()
    wait_for('the core to end with the program', lambda: not program.core_processes(), timeout=5)
    check(ours_in_force(program), 'the kill put the proxy back')

    program.start()
    check(system_proxy(program) == user, f'the user\'s proxy is not back: {system_proxy(program)}')
    check(program.read_settings()['proxy_saved'] is None, 'settings.json still holds the saved proxy')
    check(program.menu_texts()[0] == 'Холбогдох', 'the restarted program is not disconnected')
    # The killed copy left its socket behind; the new one took its place.
    code = program.start_again()
    check(code == 0 and program.running(), f'a later start beside the restarted copy ended with {code}')


@case
def terminated_while_connected(run):
    """A termination signal (logout, shutdown, kill) ends the program as quit does: code 0,
    the core stopped and the user's proxy back."""
    program = run.program(settings=signed_in(mode='proxy'), gnome_proxy=gnome_proxy('manual', 'office-proxy', 3128))
    user = system_proxy(program)
    program.start()
    program.choose_from_tray('toggle')
    wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Салгах')
    check(ours_in_force(program), f'our proxy is not applied: {system_proxy(program)}')
    program.process.terminate()
    code = program.wait_exit()
    check(code == 0, f'exit code {code} after SIGTERM')
    check(system_proxy(program) == user, f'the user\'s proxy is not back: {system_proxy(program)}')
    check(program.read_settings()['proxy_saved'] is None, 'settings.json still holds the saved proxy')
    check(not program.core_processes(), 'the core outlived the program')


@case
def proxy_resolver_follows_the_switch(run):
    """GLib's proxy resolver, which GTK programs use, goes through our proxy while "Browser
    only" is connected, and back to the user's proxy after the disconnect."""
    program = run.program(settings=signed_in(mode='proxy', lang='en'),
                          gnome_proxy=gnome_proxy('manual', 'office-proxy', 3128))
    address = 'https://example.com/'
    before = resolve(program, address)
    check(before == 'http://office-proxy:3128', f'before the connect the resolver answers {before!r}')
    program.start()
    program.choose_from_tray('toggle')
    wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Disconnect')
    connected = resolve(program, address)
    check(connected == 'http://127.0.0.1:20808', f'while connected the resolver answers {connected!r}')
    check(resolve(program, 'https://192.168.1.1/') == 'direct://', 'a private address goes through the proxy')
    program.choose_from_tray('toggle')
    wait_for('the tray to say disconnected', lambda: program.menu_texts()[0] == 'Connect')
    after = resolve(program, address)
    check(after == before, f'after the disconnect the resolver answers {after!r}')


@case
def browser_follows_the_switch(run):
    """A real Chromium on the program's GNOME desktop, started without a proxy flag, fetches a
    page through the core's proxy while "Browser only" is connected, and directly after the
    disconnect."""
    if not Path('/usr/bin/chromium').exists():
        raise Skipped('no /usr/bin/chromium')
    with page_address_of_our_own() as address:
        server = PageServer(address)
        try:
            program = run.program(settings=signed_in(mode='proxy', lang='en'))
            core_folder = program.data / IDENTIFIER / 'core'
            core_folder.mkdir(parents=True)
            (core_folder / 'reachable').write_text(address + '\n')
            forwarded = core_folder / 'forwarded'

            def forwarded_lines():
                return forwarded.read_text().splitlines() if forwarded.exists() else []
            program.start()
            program.choose_from_tray('toggle')
            wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Disconnect', timeout=60,
                     describe=lambda: program.page("return document.getElementById('st-main').textContent"))
            through = f'/through-{random.getrandbits(48):x}'
            shown, said = browse(program, server.base + through)
            check(f'<p id="said">{through}</p>' in shown,
                  f'Chromium did not show the page: {shown!r} {said}; the core forwarded {forwarded_lines()};'
                  f' the page server was asked for {server.paths}; GNOME\'s settings: {system_proxy(program)}')
            check(f'GET {server.base}{through} HTTP/1.1' in forwarded_lines(),
                  f'the page did not come through the core\'s proxy; it forwarded {forwarded_lines()}')

            program.choose_from_tray('toggle')
            wait_for('the tray to say disconnected', lambda: program.menu_texts()[0] == 'Connect', timeout=60)
            wait_for('the core to end', lambda: not program.core_processes(), timeout=60)
            before = forwarded_lines()
            direct = f'/direct-{random.getrandbits(48):x}'
            shown, said = browse(program, server.base + direct)
            check(f'<p id="said">{direct}</p>' in shown, f'Chromium did not show the page: {shown!r} {said};'
                  f' GNOME\'s settings: {system_proxy(program)}')
            check(direct in server.paths, f'the page server was not asked for {direct}: {server.paths}')
            check(forwarded_lines() == before, f'the core forwarded after the disconnect: {forwarded_lines()}')
        finally:
            server.close()


@case
def proxy_mode_without_desktop_settings(run):
    """A desktop with neither GNOME's nor KDE's proxy settings: the connect succeeds, and the
    program says once that browsers must be pointed at the proxy by hand."""
    program = run.program(settings=signed_in(mode='proxy', lang='en'),
                          env={'GSETTINGS_BACKEND': 'memory', 'XDG_CURRENT_DESKTOP': 'XFCE'})
    program.start()
    program.choose_from_tray('toggle')
    wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Disconnect')
    check(program.core_processes(), 'no core runs while connected')
    lines = [line for line in program.log_text().splitlines() if 'No desktop proxy settings were found' in line]
    check(len(lines) == 1 and '127.0.0.1:20808' in lines[0], f'what the program said: {program.log_text()}')
    check(not (program.config / 'kioslaverc').exists(), 'a kioslaverc was made')
    program.choose_from_tray('quit')
    check(program.wait_exit() == 0, 'the program did not end with 0')


def hand_over_to_the_running_copy(run, bus=None):
    """Later starts while the program runs connected in proxy mode, its window out of
    sight: each ends with 0 before it touches the settings, the system proxy or the core,
    and the running copy shows its window, unminimised and in front. The claim goes by the
    settings folder, so a later start without a display hands over as well."""
    program = run.program(settings=signed_in(mode='proxy', lang='en'),
                          gnome_proxy=gnome_proxy('manual', 'office-proxy', 3128),
                          env={'DBUS_SESSION_BUS_ADDRESS': bus} if bus else None)
    program.start()
    program.choose_from_tray('toggle')
    wait_for('the page to say connected',
             lambda: program.page("return document.getElementById('st-main').textContent") == 'Connected')
    check(ours_in_force(program), 'our proxy is not applied')
    cores = program.core_processes()
    check(len(cores) == 1, f'cores while connected: {cores}')
    settings_before = program.settings_path.read_bytes()
    written_before = program.settings_path.stat().st_mtime_ns

    for how, out_of_sight, changes in [('hidden', '#close', {}), ('minimised', '#min', {}),
                                       ('hidden, a start without a display', '#close', {'DISPLAY': None})]:
        program.click_page(out_of_sight)
        if out_of_sight == '#close':
            wait_for('the window to hide', lambda: not program.window()['visible'])
        else:
            wait_for('the window to minimise', lambda: program.window()['minimized'])
        code = program.start_again(**changes)
        check(code == 0, f'{how}: the later start ended with {code}: '
                         f'{(program.work / "later-start.log").read_text(errors="replace")}')
        wait_for(f'{how}: the window to come back', lambda: (lambda w: w['visible'] and not w['minimized']
                                                            and w['active'])(program.window()),
                 describe=program.window)
        check(program.running(), f'{how}: the running copy ended')
        # A window hidden for a while gave back its web view: the page shown again loads
        # afresh and asks for the state before it says anything.
        wait_for(f'{how}: the running copy to say connected',
                 lambda: program.page("return document.getElementById('st-main').textContent") == 'Connected',
                 describe=lambda: program.page("return document.getElementById('st-main').textContent"))
        check(program.menu_texts()[0] == 'Disconnect', f'{how}: the tray no longer says connected')
        check(ours_in_force(program), f'{how}: the system proxy is {system_proxy(program)!r}, not ours')
        check(program.core_processes() == cores, f'{how}: cores {program.core_processes()}, before {cores}')
        check(program.settings_path.read_bytes() == settings_before and
              program.settings_path.stat().st_mtime_ns == written_before, f'{how}: settings.json was written')
    run.screenshot('shown-again', program)


@case
def second_start(run):
    hand_over_to_the_running_copy(run)


@case
def second_start_on_a_session_bus(run):
    bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'], stdout=subprocess.PIPE,
                           env=run.desktop.env)
    run.desktop.processes.append(bus)
    address = bus.stdout.readline().decode().strip()
    check(address, 'the session bus did not start')
    hand_over_to_the_running_copy(run, bus=address)


@case(screen='1600x1400')
def double_density(run):
    """At GDK_SCALE=2 the window measures 800 x 1320 device pixels and draws sharply."""
    program = run.program(env={'GDK_SCALE': '2'})
    program.start()
    window = program.window()
    check(window['scale'] == 2, f'scale {window["scale"]}')
    size = run.desktop.geometry(window['xid'])
    check(size == {'width': 800, 'height': 1320}, f'window size in device pixels: {size}')
    check(program.page('return [window.innerWidth, window.innerHeight, window.devicePixelRatio]') == [400, 660, 2],
          'the page does not measure 400 x 660 CSS pixels at double density')
    run.screenshot('sign-in-mn', program)


@case
def sign_in_and_connect(run):
    """As a person would: paste the link, sign in, connect with the power button, switch the
    page to English, disconnect. The tray follows the page."""
    run.start_service()
    program = run.program()
    program.start()
    program.click_page('#si-input')
    wait_for('the input to take the focus', lambda: program.page("return document.activeElement.id") == 'si-input')
    run.desktop.xdotool('type', '--delay', '15', 'https://tarnwickel.mn/k/AbCdEf123456/')
    wait_for('the link in the input', lambda: program.page("return document.getElementById('si-input').value")
             == 'https://tarnwickel.mn/k/AbCdEf123456/')
    program.click_page('#si-go')
    wait_for('the home screen', lambda: program.page("return !document.getElementById('home').hidden"),
             describe=lambda: program.page("return {typed: document.getElementById('si-input').value,"
                                           " error: document.getElementById('si-err').textContent}"))
    check(program.read_settings()['token'] == 'AbCdEf123456', 'the token is not stored')
    check(program.read_settings()['expires_at'] == 4102444800, 'the expiry is not stored')
    run.screenshot('home-mn', program)

    program.click_page('#power')
    wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Салгах')
    check(len(program.core_processes()) == 1, 'no core runs while connected')
    wait_for('the IP line', lambda: 'Darkhan' in program.page("return document.getElementById('st-sub').textContent"))
    check(program.tray()['tooltip'] == 'TARNWICKEL VPN · Монгол IP', 'the tooltip does not say connected')
    run.screenshot('connected-mn', program)

    program.click_page('#lang')
    wait_for('the English page', lambda: program.page("return document.getElementById('st-main').textContent")
             == 'Connected')
    check(program.menu_texts() == ['Disconnect', 'Нээх', None, 'Гарах'],
          f'after the language change the tray reads {program.menu_texts()}')
    check(program.read_settings()['lang'] == 'en', 'the language is not saved')
    run.screenshot('connected-en', program)

    program.click_page('#power')
    wait_for('the tray to say disconnected', lambda: program.menu_texts()[0] == 'Connect')
    wait_for('the core to end', lambda: not program.core_processes(), timeout=5)
    program.choose_from_tray('quit')
    check(program.wait_exit() == 0, 'quit did not end with 0')


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--program', required=True, type=Path)
    parser.add_argument('--artifacts', required=True, type=Path)
    parser.add_argument('--service', type=Path, help='the test service program, for the cases that sign in')
    parser.add_argument('case', choices=sorted(CASES))
    options = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix=f'twvpn-desktop-{options.case}-'))
    desktop = None
    run = None
    failed = True
    skipped = None
    try:
        desktop = Desktop(work, SCREENS.get(options.case, '1280x1024'), options.case not in WITHOUT_TRAY)
        run = Run(desktop, options.program.resolve(), work, options.artifacts, options.case, options.service)
        CASES[options.case](run)
        failed = False
    except Skipped as reason:
        skipped = str(reason)
        failed = False
    except Exception:
        traceback.print_exc()
    finally:
        if run:
            try:
                run.stop_service()
            except Exception:
                traceback.print_exc()
            for index, program in enumerate(run.programs):
                program.stop()
                if failed:
                    print(f'--- program{index} log ---\n{program.log_text()}', file=sys.stderr)
                    leftover = program.core_processes()
                    for pid in leftover:
                        os.kill(pid, signal.SIGKILL)
        if failed:
            for log in ('xvfb.log', 'openbox.log', 'trayer.log'):
                path = work / log
                if path.exists() and path.stat().st_size:
                    print(f'--- {log} ---\n{path.read_text(errors="replace")[-3000:]}', file=sys.stderr)
        if desktop:
            if failed and run:
                try:
                    run.screenshot('failure')
                except Exception:
                    pass
            desktop.close()
        # The program's web processes end a moment after it and may still write their caches.
        deadline = time.monotonic() + 5
        while work.exists() and time.monotonic() < deadline:
            shutil.rmtree(work, ignore_errors=True)
            time.sleep(0.2)
    if skipped:
        print(f'{options.case}: skipped: {skipped}')
        return SKIPPED
    print(f'{options.case}: {"FAILED" if failed else "passed"}')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
