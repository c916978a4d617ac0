#!/usr/bin/env python3
"""The Windows program under Wine, on an Xvfb display of its own, with the stand-in WebView2
runtime (our WebView2Loader.dll beside the test copy of the program) and the stand-in core.

One case per process:  program_test.py --wine WINE --prefix DIR --template DIR --program EXE --tools DIR CASE
The program talks to the stand-in as it would to the runtime; the driver reaches the page side
through the stand-in's channel folder (TWVPN_WEBVIEW2_CHANNEL): it posts page messages, reads
what the program posts back and what it served, and raises the runtime's events. Wine's real
registry, folders and processes are used as they are, in a prefix of the case's own: a copy of
a template prefix that the first case to need it makes.

A case is a function marked @case that gets a Run: run.program(settings=...) makes a Program,
whose start() waits for the page to load; then invoke()/call() and answer() for page calls,
send() for the stand-in's other commands, wait_event() for what the stand-in saw,
window_message() for messages from outside, wine.reg_query()/reg_add() for the registry,
core_processes() and wait_exit() for how it ends. Each case is listed in CMakeLists.txt with
the locks it needs.
"""

import argparse
import base64
import fcntl
import getpass
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / 'support'))
import checks  # noqa: E402
from checks import Failed, check, start_xvfb  # noqa: E402

SOURCE = Path(__file__).resolve().parents[3]
PAGE_ORIGIN = 'http://twvpn.localhost'
PAGE = PAGE_ORIGIN + '/index.html'
IDENTIFIER = 'com.tarnwickel.vpn'
INTERNET_SETTINGS = r'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
POLICY = ("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
          "connect-src ipc: http://ipc.localhost; script-src 'self'")
TOKEN = 'AbCdEf123456'
# The runtime's resource contexts and process-failure kinds.
DOCUMENT, STYLESHEET, SCRIPT = 1, 2, 6
BROWSER_PROCESS_EXITED, RENDER_PROCESS_EXITED = 0, 1
E_OUTOFMEMORY = -2147024882
E_ABORT = -2147467260
WINDOW_CLASS = 'TarnwickelVpnWindow'
SERVER = {'uuid': '8f2c5f1e-6c4b-4f7e-9d2a-0b1c2d3e4f50', 'host': 'vpn.example.mn', 'port': 443,
          'flow': 'xtls-rprx-vision', 'sni': 'www.example.com', 'fingerprint': 'chrome',
          'public_key': 'Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw', 'short_id': '6ba85179e30d4fc2'}
WM_CLOSE = 0x0010
CASES = {}


def wait_for(what, probe, timeout=30.0, interval=0.1, describe=None):
    """As the shared one, with room for Wine's slower starts."""
    return checks.wait_for(what, probe, timeout, interval, describe)


def windows_path(path):
    """The Unix path as Wine's programs see it: the root is drive Z:."""
    return 'Z:' + str(Path(path).resolve()).replace('/', '\\')


class Wine:
    """A Wine prefix and its server, on the given display."""

    def __init__(self, wine, prefix, display, work, template=None):
        self.wine = str(wine)
        self.wineserver = str(Path(wine).parent / 'wineserver')
        self.prefix = Path(prefix)
        self.template = Path(template) if template else None
        self.work = work
        self.env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG=os.environ.get('WINEDEBUG', '-all'), DISPLAY=display,
                        WINEDLLOVERRIDES='mscoree,mshtml=')
        self.env.pop('TWVPN_WEBVIEW2_CHANNEL', None)

    def fresh(self):
        """Ends a server of this prefix left from earlier (another display, another network
        namespace) and makes the prefix on first use, from the template when there is one."""
        subprocess.run([self.wineserver, '-k'], env=self.env, capture_output=True)
        subprocess.run([self.wineserver, '-w'], env=self.env, capture_output=True)
        if not (self.prefix / '.made').exists():
            if self.template:
                self.copy_template()
            else:
                self.make(self.prefix)
        self.run('cmd', '/c', 'exit')

    def make(self, prefix):
        prefix.parent.mkdir(parents=True, exist_ok=True)
        env = dict(self.env, WINEPREFIX=str(prefix))
        subprocess.run([self.wine, 'wineboot', '-i'], env=env, capture_output=True, timeout=180)
        # Its server writes the registry to disk as it ends.
        subprocess.run([self.wineserver, '-w'], env=env, capture_output=True, timeout=60)
        (prefix / '.made').touch()

    def copy_template(self):
        """The case's prefix as a copy of the template, which the first case to need it makes
        while the others wait. Wine's own programs and libraries, which only wineboot writes,
        are hard links: a prefix is some 700 MB, nearly all of it those."""
        self.template.parent.mkdir(parents=True, exist_ok=True)
        with open(f'{self.template}.lock', 'w') as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (self.template / '.made').exists():
                self.make(self.template)
        shared = [self.template / 'drive_c' / 'windows' / folder for folder in ('system32', 'syswow64', 'winsxs')]

        def copy(source, target):
            if any(Path(source).is_relative_to(folder) for folder in shared):
                os.link(source, target)
            else:
                shutil.copy2(source, target)
        partial = self.prefix.with_name(self.prefix.name + '.partial')
        shutil.rmtree(partial, ignore_errors=True)
        shutil.copytree(self.template, partial, symlinks=True, copy_function=copy)
        shutil.rmtree(self.prefix, ignore_errors=True)
        partial.rename(self.prefix)

    def run(self, *args, timeout=60, check_status=False):
        """Runs a Windows program to its end; its exit code and output. Output goes through
        files: Wine's background processes inherit the streams and outlive the program."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            status = subprocess.run([self.wine, *map(str, args)], env=self.env, stdout=out, stderr=err,
                                    timeout=timeout).returncode
            out.seek(0)
            err.seek(0)
            result = status, out.read().decode(errors='replace'), err.read().decode(errors='replace')
        if check_status:
            check(result[0] == 0, f'{args} ended with {result[0]}: {result[2]}')
        return result

    def start(self, *args, env=None, log=None, cwd=None):
        return subprocess.Popen([self.wine, *map(str, args)], env=dict(self.env, **(env or {})), stdout=log,
                                stderr=log, cwd=cwd)

    def kill(self):
        subprocess.run([self.wineserver, '-k'], env=self.env, capture_output=True)
        subprocess.run([self.wineserver, '-w'], env=self.env, capture_output=True, timeout=30)

    def reg_query(self, key, name):
        """A registry value's data as `reg query` prints it, or None when there is none."""
        status, out, _ = self.run('reg', 'query', key, '/v', name)
        if status != 0:
            return None
        for line in out.splitlines():
            parts = line.split(None, 2)
            if len(parts) >= 2 and parts[0].lower() == name.lower() and parts[1].startswith('REG_'):
                return parts[2] if len(parts) == 3 else ''
        return None

    def reg_add(self, key, name, kind, data):
        """Sets a registry value as `reg add` does (kind: REG_SZ, REG_DWORD, ...)."""
        self.run('reg', 'add', key, '/v', name, '/t', kind, '/d', data, '/f', check_status=True)

    def reg_delete(self, key, name):
        self.run('reg', 'delete', key, '/v', name, '/f')

    def processes(self, tools):
        """The image names of the prefix's processes."""
        status, out, err = self.run(Path(tools) / 'twvpn_processes.exe')
        check(status == 0, f'no process list: {err}')
        return [line.strip() for line in out.splitlines() if line.strip()]

    def user_folder(self, *parts):
        """A folder of the prefix's account, e.g. ('AppData', 'Roaming')."""
        return self.prefix / 'drive_c' / 'users' / getpass.getuser() / Path(*parts)

    def settings_path(self):
        return self.user_folder('AppData', 'Roaming') / IDENTIFIER / 'settings.json'


class Program:
    """The test copy of the program, with a channel folder to the stand-in runtime."""

    def __init__(self, wine, exe, tools, work, settings=None):
        self.wine = wine
        self.exe = exe
        self.tools = tools
        self.channel = work / 'channel'
        (self.channel / 'in').mkdir(parents=True)
        self.log_path = work / 'program.log'
        self.commands = 0
        self.calls = 0
        self.process = None
        settings_path = wine.settings_path()
        if settings_path.exists():
            settings_path.unlink()
        if settings is not None:
            settings_path.parent.mkdir(parents=True, exist_ok=True)
            settings_path.write_text(json.dumps(settings, ensure_ascii=False, indent=2))

    def start(self, wait_loaded=True, env=None, cwd=None):
        env = dict(env or {}, TWVPN_WEBVIEW2_CHANNEL=windows_path(self.channel))
        self.process = self.wine.start(self.exe, env=env, log=open(self.log_path, 'ab'), cwd=cwd)
        if wait_loaded:
            self.wait_event('the page to load', lambda e: e['event'] == 'loaded')

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout=30.0):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed('the program did not end')

    def stop(self):
        if self.running():
            self.wine.kill()
            self.process.wait(timeout=30)

    def output(self):
        return self.log_path.read_text(errors='replace') if self.log_path.exists() else ''

    # The stand-in's channel ----------------------------------------------------------------

    def events(self):
        path = self.channel / 'log.jsonl'
        if not path.exists():
            return []
        # Only whole lines: the stand-in may be writing the last one.
        lines = path.read_bytes().split(b'\n')[:-1]
        return [json.loads(line) for line in lines if line.strip()]

    def wait_event(self, what, predicate, timeout=60.0, after=0):
        """The first event (past the first `after`) that `predicate` takes."""
        def probe():
            check(self.running(), f'the program has ended (code {self.process.poll()}) before {what}: '
                                  f'{self.output()}')
            return next((event for event in self.events()[after:] if predicate(event)), None)
        return wait_for(what, probe, timeout)

    def send(self, command):
        """A command to the stand-in; it takes it from its timer on the program's UI thread."""
        self.commands += 1
        name = f'{self.commands:06d}'
        part = self.channel / f'{name}.part'
        part.write_text(json.dumps(command))
        part.rename(self.channel / 'in' / f'{name}.json')
        wait_for(f'the stand-in to take {command}', lambda: not (self.channel / 'in' / f'{name}.json').exists(),
                 timeout=30, interval=0.05)

    def post_message(self, message, source=PAGE):
        """A page message as the page API's Windows transport posts it: the call object with
        its id, sent with chrome.webview.postMessage from the page at `source`."""
        text = message if isinstance(message, str) else json.dumps(message)
        self.send({'command': 'message', 'source': source, 'json': text})

    def call(self, kind, name, args=None, source=PAGE):
        """A page call; its id."""
        self.calls += 1
        self.post_message({'id': self.calls, 'kind': kind, 'name': name, 'args': args or {}}, source)
        return self.calls

    def posted(self):
        """What the program has posted to the page, parsed."""
        posted = [event for event in self.events() if event['event'] == 'posted']
        refused = [event['refused'] for event in posted if 'refused' in event]
        check(not refused, f'the program posted text that is not JSON: {refused}')
        return [json.loads(event['json']) for event in posted]

    def answer(self, call_id, timeout=30.0):
        """The program's answer to a call: {reply, ok, value}."""
        return wait_for(f'the answer to call {call_id}',
                        lambda: next((m for m in self.posted() if m.get('reply') == call_id), None), timeout)

    def invoke(self, name, args=None, source=PAGE, timeout=30.0):
        return self.answer(self.call('command', name, args, source), timeout)

    def requests(self):
        return [event for event in self.events() if event['event'] == 'request']

    def body(self, request):
        return (self.channel / request['body']).read_bytes()

    def count(self, kind):
        return sum(1 for event in self.events() if event['event'] == kind)

    # Other programs' view ------------------------------------------------------------------

    def window_message(self, window_class, message, wparam=0, lparam=0):
        """Sends a message to the program's top-level window of that class (or '*' broadcasts
        a registered message by name); the result, or None when there is no such window."""
        status, out, _ = self.wine.run(self.tools / 'twvpn_window_message.exe', window_class, message, wparam,
                                       lparam)
        return int(out.strip() or 0) if status == 0 else None

    def read_settings(self):
        return json.loads(self.wine.settings_path().read_text())

    def core_processes(self):
        """The stand-in cores that run in the prefix."""
        return [name for name in self.wine.processes(self.tools) if name.lower() == 'sing-box.exe']


def case(function=None, *, service=False):
    def register(function):
        CASES[function.__name__] = (function, service)
        return function
    return register(function) if function else register


class Run:
    """What a case gets: the prefix on its display, a scratch folder and the programs."""

    def __init__(self, wine, options, work):
        self.wine = wine
        self.options = options
        self.work = work
        self.programs = []
        self.service = None
        self.trusted = None

    def program(self, **options):
        folder = self.work / f'program{len(self.programs)}'
        folder.mkdir()
        program = Program(self.wine, self.options.program, self.options.tools, folder, **options)
        self.programs.append(program)
        return program

    def start_service(self):
        """The test build's service address (a subscription for TOKEN), with its CA in the
        account's root store, as a user trusting it would have it."""
        service = self.options.service
        check(service, 'this case needs --service')
        ca_file = subprocess.run([service, '--ca-file'], capture_output=True, text=True, check=True).stdout.strip()
        self.wine.run(self.options.tools / 'twvpn_trust_ca.exe', 'add', windows_path(ca_file), check_status=True)
        self.trusted = ca_file
        self.service = subprocess.Popen([service], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(self.work / 'service.log', 'wb'))
        check(self.service.stdout.readline().strip() == b'ready', 'the test service did not start')

    def close(self):
        for program in self.programs:
            program.stop()
        if self.service:
            self.service.stdin.close()
            self.service.wait(timeout=10)
        if self.trusted:
            self.wine.run(self.options.tools / 'twvpn_trust_ca.exe', 'remove', windows_path(self.trusted))


def signed_in():
    """A settings record with a subscription that runs for another 30 days."""
    return {'token': TOKEN, 'expires_at': int(time.time()) + 30 * 86400, 'mode': 'tun', 'lang': 'en',
            'proxy_saved': None, 'server': SERVER}


def page_file(name):
    return (SOURCE / 'ui' / name).read_bytes()


def header(request, name):
    return next((value for key, value in request.get('headers', []) if key.lower() == name.lower()), None)


def unanswered(program):
    return [r for r in program.requests() if not r['answered']]


# Cases ------------------------------------------------------------------------------------

@case
def page_files(run):
    """The page's three files come with the bytes of ui/, the HTML with its policy; an unknown
    key gets 404; and every request on the page's origin gets an answer, also when the runtime
    fails the host's calls, so nothing of the page's origin goes to the network."""
    program = run.program()
    program.start()
    served = {r['uri']: r for r in program.requests()}
    for name, context, kind in (('index.html', DOCUMENT, 'text/html'), ('app.css', STYLESHEET, 'text/css'),
                                ('app.js', SCRIPT, 'text/javascript')):
        request = served.get(f'{PAGE_ORIGIN}/{name}')
        check(request, f'{name} was not requested: {list(served)}')
        check(request['context'] == context, f'{name} requested as context {request["context"]}')
        check(request['answered'] and request['status'] == 200, f'{name}: {request}')
        check(program.body(request) == page_file(name), f'{name} is not served with the bytes of ui/{name}')
        check((header(request, 'Content-Type') or '').startswith(kind), f'{name}: {request["headers"]}')
    digest = base64.b64encode(hashlib.sha256(page_file('app.js')).digest()).decode()
    policy = header(served[PAGE], 'Content-Security-Policy')
    check(policy == f"{POLICY} 'sha256-{digest}'", f'the policy header reads {policy!r}')
    for name in ('app.css', 'app.js'):
        check(header(served[f'{PAGE_ORIGIN}/{name}'], 'Content-Security-Policy') is None, f'{name} has a policy')

    for path in ('/missing.js', '/', '/index.html/', '/INDEX.HTML', '/app.js/../secret'):
        before = len(program.events())
        program.send({'command': 'request', 'uri': PAGE_ORIGIN + path, 'context': SCRIPT})
        request = program.wait_event(f'the request for {path}', lambda e: e['event'] == 'request', after=before)
        check(request['answered'] and request['status'] == 404, f'{path}: {request}')

    # The runtime refuses the host a call while it serves: the request is answered all the same.
    for method, path in (('get_Request', '/app.js'), ('CreateWebResourceResponse', '/app.js'),
                         ('CreateWebResourceResponse', '/missing.js')):
        before = len(program.events())
        program.send({'command': 'fail', 'method': method, 'result': E_OUTOFMEMORY})
        program.send({'command': 'request', 'uri': PAGE_ORIGIN + path, 'context': SCRIPT})
        request = program.wait_event(f'the request for {path}', lambda e: e['event'] == 'request', after=before)
        check(request['answered'], f'with {method} failing, {path} went unanswered: {request}')
        check(request['status'] == 500, f'with {method} failing, {path}: {request}')
    check(not unanswered(program), f'requests left to the network: {unanswered(program)}')


@case
def page_api_first(run):
    """The page API is added before the first navigation, and it is the Windows transport and
    the shared page API as the build embeds them."""
    program = run.program()
    program.start()
    events = program.events()
    scripts = [e for e in events if e['event'] == 'script']
    check(len(scripts) == 1, f'{len(scripts)} scripts added')
    check(scripts[0]['before_first_navigation'], 'the page API came after the first navigation')
    first_navigation = next(i for i, e in enumerate(events) if e['event'] == 'navigate')
    check(events.index(scripts[0]) < first_navigation, 'the page API came after the first navigation')
    text = scripts[0]['text']
    transport = (SOURCE / 'src/shell/win32/page_transport.js').read_text()
    api = (SOURCE / 'src/shell/desktop_page_api.js').read_text()
    check(text.startswith("(() => {\n'use strict';\n") and transport + api in text, 'the page API is not the one built')


@case
def page_commands(run):
    """get_state and set_lang from the page are answered; a call from another origin is refused."""
    program = run.program()
    program.start()
    state = program.invoke('get_state')
    check(state['ok'] and state['value']['signed_in'] is False and state['value']['lang'] == '',
          f'get_state: {state}')
    lang = program.invoke('set_lang', {'lang': 'en'})
    check(lang['ok'] and lang['value']['lang'] == 'en', f'set_lang: {lang}')
    wait_for('the language in the settings', lambda: program.read_settings().get('lang') == 'en')
    # The change reaches the page as an event too, in the form the Windows transport takes.
    wait_for('the state event', lambda: any(m.get('event') == 'state' and m['payload']['lang'] == 'en'
                                            for m in program.posted()))
    missing = program.invoke('set_lang', {})
    check(not missing['ok'], f'set_lang without its argument: {missing}')
    name = program.answer(program.call('operation', 'app|name'))
    check(name == {'reply': name['reply'], 'ok': True, 'value': 'TARNWICKEL VPN'}, f'app|name: {name}')

    # Another origin, the page origin's encrypted form and a look-alike host get no command.
    for source in ('http://evil.localhost/index.html', 'https://twvpn.localhost/index.html',
                   'http://twvpn.localhost.example/index.html', 'about:blank'):
        refused = program.invoke('set_lang', {'lang': 'mn'}, source=source)
        check(not refused['ok'] and 'not allowed' in refused['value'], f'from {source}: {refused}')
        refused = program.answer(program.call('operation', 'window|hide', source=source))
        check(not refused['ok'], f'window|hide from {source}: {refused}')
    check(program.read_settings().get('lang') == 'en', 'a call from another origin changed the language')
    check(program.invoke('get_state')['value']['lang'] == 'en', 'a call from another origin changed the state')


@case
def navigation_refused(run):
    """The web view stays on the page: navigation elsewhere is cancelled, a new window refused."""
    program = run.program()
    program.start()
    for uri in ('https://tarnwickel.mn/', 'http://twvpn.localhost.example/index.html', 'file:///C:/windows/win.ini',
                'http://127.0.0.1/'):
        before = len(program.events())
        program.send({'command': 'navigate', 'uri': uri})
        started = program.wait_event(f'navigation to {uri}', lambda e: e['event'] == 'navigation_starting',
                                     after=before)
        check(started['uri'] == uri and started['cancelled'], f'navigation to {uri}: {started}')
    before = len(program.events())
    program.send({'command': 'navigate', 'uri': PAGE})
    started = program.wait_event('navigation to the page', lambda e: e['event'] == 'navigation_starting', after=before)
    check(not started['cancelled'], 'navigation to the page itself was cancelled')
    for uri in ('https://tarnwickel.mn/', PAGE):
        before = len(program.events())
        program.send({'command': 'new_window', 'uri': uri})
        opened = program.wait_event(f'a new window for {uri}', lambda e: e['event'] == 'new_window', after=before)
        check(opened['handled'] and not opened['opened'], f'a new window for {uri}: {opened}')
    check(not unanswered(program), f'requests left to the network: {unanswered(program)}')


@case
def process_failed(run):
    """When a browser process fails, the page comes back: reloaded after its renderer ended, and
    in a new web view after the browser process itself ended."""
    program = run.program()
    program.start()
    for kind, what in ((RENDER_PROCESS_EXITED, 'the renderer'), (BROWSER_PROCESS_EXITED, 'the browser process')):
        before = len(program.events())
        program.send({'command': 'process_failed', 'kind': kind})
        program.wait_event(f'the page to load again after {what} ended', lambda e: e['event'] == 'loaded',
                           after=before)
        check(program.invoke('get_state')['ok'], f'the page calls nothing after {what} ended')
    check(not unanswered(program), f'requests left to the network: {unanswered(program)}')


@case
def answers_stay_with_their_page(run):
    """A connect is running when the page loads again: by the user's F5, after its renderer
    ended, in a new web view after the browser process ended. The new page numbers its calls
    from 1 again, and each answer that reaches it is the answer to its own call: the running
    connect's answer goes nowhere."""
    program = run.program(settings=signed_in())
    program.start()
    connect = {'command': 'message', 'source': PAGE,
               'json': json.dumps({'id': 1, 'kind': 'command', 'name': 'connect', 'args': {}})}
    for what, new_load in (('a reload', {'command': 'reload'}),
                           ('the renderer ended', {'command': 'process_failed', 'kind': RENDER_PROCESS_EXITED}),
                           ('the browser process ended',
                            {'command': 'process_failed', 'kind': BROWSER_PROCESS_EXITED})):
        before = len(program.events())
        # Back to back, so the connect, which takes 1.2 s, still runs when the page loads again.
        program.send({'command': 'together', 'commands': [connect, new_load]})
        program.wait_event(f'the page to load after {what}', lambda e: e['event'] == 'loaded', after=before)
        document = [e for e in program.events()[before:] if e['event'] == 'content_loading'][-1]['document']
        ids = iter(range(1, 1000))

        def call(kind, name):
            call_id = next(ids)
            program.post_message({'id': call_id, 'kind': kind, 'name': name, 'args': {}})
            return wait_for(f'{what}: the answer to call {call_id} of the new page',
                            lambda: next((m for m in answers_to(program, document) if m['reply'] == call_id), None))

        name = call('operation', 'app|name')
        check(name == {'reply': 1, 'ok': True, 'value': 'TARNWICKEL VPN'}, f'{what}: app|name: {name}')
        wait_for(f'{what}: the connect to end', lambda: call('command', 'get_state')['value']['connected'])
        # The old connect's answer, had it gone anywhere, would have come long before that of a
        # connect made now, which takes 1.2 s and travels the same way.
        again = call('command', 'connect')
        check(again['ok'] and again['value']['connected'], f'{what}: connect again: {again}')
        first = [m for m in answers_to(program, document) if m['reply'] == 1]
        check(first == [name], f'{what}: call 1 of the new page was answered with {first}')
        check(call('command', 'disconnect')['ok'], f'{what}: disconnect')


def answers_to(program, document):
    """The answers that reached the document with this number, parsed."""
    posted = [json.loads(e['json']) for e in program.events() if e['event'] == 'posted' and e['document'] == document]
    return [message for message in posted if 'reply' in message]


@case
def closed_while_the_view_is_made(run):
    """Closed by the system while the runtime still makes the web view: the runtime ends the
    creation with E_ABORT once the parent is gone, which is no failure of the runtime. The
    program ends as a closed window ends it, with 0 and no error line."""
    program = run.program()
    program.start(wait_loaded=False, env={'TWVPN_WEBVIEW2_HOLD': 'CreateCoreWebView2Controller'})
    program.wait_event('the creation of the web view', lambda e: e['event'] == 'held')
    check(program.window_message(WINDOW_CLASS, WM_CLOSE) is not None, 'no window of the program')
    code = program.wait_exit()
    check(code == 0, f'the program ended with {code}: {program.output()}')
    check('tarnwickel-vpn:' not in program.output(), f'an error line: {program.output()}')
    aborted = [e for e in program.events() if e['event'] == 'controller']
    check(aborted == [{'event': 'controller', 'result': E_ABORT}], f'the creation ended so: {aborted}')


@case
def webview2_variables(run):
    """The runtime's variables, which any program of the user can set (in HKCU\\Environment) to
    choose the browser that runs the page, give it arguments such as a debugging port, or move
    its data, never reach the runtime of the program, which runs elevated."""
    planted = {
        'WEBVIEW2_BROWSER_EXECUTABLE_FOLDER': r'C:\users\Public\browser',
        'WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS': '--remote-debugging-port=9222',
        'WEBVIEW2_USER_DATA_FOLDER': r'C:\users\Public\data',
        'WEBVIEW2_RELEASE_CHANNEL_PREFERENCE': '1',
        'WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER': 'twvpn',
        'webview2_wait_for_script_debugger': 'true',
    }
    program = run.program()
    program.start(env=planted)
    created = program.wait_event('the environment', lambda e: e['event'] == 'create_environment')
    check(created['webview2_variables'] == {}, f'the runtime saw {created["webview2_variables"]}')
    check(created['user_data_folder'].endswith('\\' + IDENTIFIER + '\\EBWebView'),
          f'the data folder is {created["user_data_folder"]}')
    check(program.invoke('get_state')['ok'], 'the page calls nothing')


@case
def core_refused(run):
    """connect from the page with a core folder that others may change, which Wine shows as a
    folder that Everyone may write: no core starts, and the answer says why. Put back, the same
    core starts."""
    # A copy of the program's folder: the cases beside this one start the shared one's core.
    own = run.work / 'program-copy'
    shutil.copytree(Path(run.options.program).parent, own, symlinks=True)
    run.options.program = own / Path(run.options.program).name
    core = own / 'core'
    mode = core.stat().st_mode & 0o7777
    program = run.program(settings=signed_in())
    program.start()
    core.chmod(mode | 0o002)
    try:
        refused = program.invoke('connect', timeout=60)
    finally:
        core.chmod(mode)
    check(not refused['ok'], f'connect with a core that Everyone may change: {refused}')
    reason = refused['value']
    check(reason.startswith('core_failed:') and windows_path(core) in reason and 'Everyone' in reason,
          f'the answer does not say why: {reason!r}')
    connected = program.invoke('connect', timeout=60)
    check(connected['ok'] and connected['value']['connected'], f'connect once put back: {connected}')
    check(program.invoke('disconnect')['ok'], 'disconnect')


@case
def dll_search(run):
    """A DLL that another program left in the program's current folder is not loaded by name:
    the stand-in runtime, inside the program, tries to load the probe DLL placed only there."""
    current = run.work / 'current'
    current.mkdir()
    shutil.copy(run.options.probe_dll, current / 'twvpn_probe_dll.dll')
    program = run.program()
    program.start(cwd=current)
    created = program.wait_event('the environment', lambda e: e['event'] == 'create_environment')
    check(created['probe_dll_loaded'] is False, 'a DLL in the current folder was loaded by name')


@case
def links_open_unelevated(run):
    """A page that the program opens (open_page) is started by the desktop shell (Explorer) as
    the desktop's user, never by the program, which runs elevated. The prefix's handler for
    https is the test helper for the while, which records who started it."""
    key = r'HKCR\https\shell\open\command'
    _, out, _ = run.wine.run('reg', 'query', key, '/ve')
    original = next((line.split('REG_SZ', 1)[1].strip() for line in out.splitlines()
                     if line.strip().startswith('(Default)') and 'REG_SZ' in line), None)
    check(original, f'the prefix has no https handler: {out}')
    record = run.work / 'opened.txt'
    handler = f'"{windows_path(run.options.helper)}" opened "{windows_path(record)}" "%1"'
    run.wine.run('reg', 'add', key, '/ve', '/d', handler, '/f', check_status=True)
    try:
        program = run.program()
        program.start()
        opened = program.invoke('open_page', {'page': 'buy'})
        check(opened['ok'], f'open_page: {opened}')
        wait_for('the https handler to run', record.exists)
        address, parent, parent_name = (record.read_text().splitlines() + ['', '', ''])[:3]
        check(address.startswith('https://') and address.endswith('/#plans'), f'the handler got {address!r}')
        check(parent_name.lower() == 'explorer.exe', f'the handler was started by {parent_name!r} ({parent})')
    finally:
        run.wine.run('reg', 'add', key, '/ve', '/d', original, '/f', check_status=True)


@case(service=True)
def sign_in(run):
    """sign_in from the page against the loopback service: answered, and the token stored."""
    run.start_service()
    program = run.program()
    program.start()
    signed = program.invoke('sign_in', {'input': f'https://tarnwickel.mn/k/{TOKEN}/'}, timeout=60)
    check(signed['ok'] and signed['value']['signed_in'], f'sign_in: {signed}')
    check(program.read_settings()['token'] == TOKEN, 'the token is not stored')
    refused = program.invoke('sign_in', {'input': TOKEN}, source='http://evil.localhost/')
    check(not refused['ok'], f'sign_in from another origin: {refused}')


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--wine', required=True, type=Path)
    parser.add_argument('--prefix', required=True, type=Path)
    parser.add_argument('--template', type=Path, help='the prefix that a case\'s own prefix is copied from')
    parser.add_argument('--program', required=True, type=Path, help='the test copy of tarnwickel-vpn.exe')
    parser.add_argument('--tools', required=True, type=Path, help='the folder of twvpn_trust_ca.exe and '
                                                                  'twvpn_window_message.exe')
    parser.add_argument('--service', type=str, default='', help='the test service, for the cases that sign in')
    parser.add_argument('--probe-dll', type=Path, help='twvpn_probe_dll.dll, which no load by name may find')
    parser.add_argument('--helper', type=Path, help='twvpn_child_helper.exe, the handler that records who opened a link')
    parser.add_argument('case', choices=sorted(CASES))
    options = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix=f'twvpn-win32-{options.case}-'))
    xvfb = None
    wine = None
    run = None
    failed = True
    try:
        xvfb, display = start_xvfb(work)
        wine = Wine(options.wine, options.prefix, display, work, options.template)
        wine.fresh()
        run = Run(wine, options, work)
        CASES[options.case][0](run)
        failed = False
    except Exception:
        traceback.print_exc()
    finally:
        if run:
            try:
                run.close()
            except Exception:
                traceback.print_exc()
                failed = True
        if wine:
            wine.kill()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
    if failed:
        for program in run.programs if run else []:
            print(f'--- {program.log_path}:\n{program.output()}')
            print(f'--- the stand-in saw:\n' + '\n'.join(json.dumps(e)[:300] for e in program.events()))
        print(f'work folder kept: {work}')
        return 1
    subprocess.run(['rm', '-rf', str(work)])
    return 0


if __name__ == '__main__':
    sys.exit(main())
