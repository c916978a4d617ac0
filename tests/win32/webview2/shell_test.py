#!/usr/bin/env python3
"""The Windows program's tray, Explorer's restart, the end of the session, "proxy" mode and its
fatal errors, under Wine with the stand-in WebView2 runtime and core: cases of the driver in
program_test.py (same arguments) that act on the program from outside through the helper
program (TWVPN_DESKTOP_HELPER), as Explorer, the system and the user do.

One case per process:  shell_test.py --wine WINE --prefix DIR --program EXE --tools DIR CASE
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The driver is imported from the source tree, which keeps no compiled copy of it.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import program_test as driver  # noqa: E402
from program_test import INTERNET_SETTINGS, TOKEN, case, check, wait_for  # noqa: E402

HELPER = os.environ.get('TWVPN_DESKTOP_HELPER', '')
PROGRAM = 'tarnwickel-vpn.exe'
OUR_PROXY = {'ProxyEnable': '0x1', 'ProxyServer': '127.0.0.1:20808'}
USER_PROXY = {'ProxyEnable': ('REG_DWORD', '1', '0x1'), 'ProxyServer': ('REG_SZ', 'office-proxy:3128', None),
              'ProxyOverride': ('REG_SZ', '*.corp', None)}
SERVER = {
    'uuid': '8f2c5f1e-6c4b-4f7e-9d2a-0b1c2d3e4f50', 'host': 'vpn.example.mn', 'port': 443,
    'flow': 'xtls-rprx-vision', 'sni': 'www.example.com', 'fingerprint': 'chrome',
    'public_key': 'Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw', 'short_id': '6ba85179e30d4fc2',
}


def signed_in(**fields):
    """A signed-in settings record whose subscription runs for another 30 days."""
    record = {'token': TOKEN, 'server': SERVER, 'expires_at': int(time.time()) + 30 * 86400, 'mode': 'tun',
              'lang': '', 'proxy_saved': None}
    record.update(fields)
    return record


def helper(run, *args, env=None, timeout=90):
    """Runs the helper in the program's prefix; its exit code, its "name: value" lines, and
    everything it printed."""
    check(HELPER, 'TWVPN_DESKTOP_HELPER names no helper program')
    with tempfile.TemporaryFile() as out:
        status = subprocess.run([run.wine.wine, HELPER, *map(str, args)], env=dict(run.wine.env, **(env or {})),
                                stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode
        out.seek(0)
        text = out.read().decode(errors='replace')
    seen = dict(line.split(': ', 1) for line in text.splitlines() if ': ' in line)
    return status, seen, text


def seen_by_helper(run, *args):
    return helper(run, *args)[1]


def set_user_proxy(wine):
    for name, (kind, data, _) in USER_PROXY.items():
        wine.reg_add(INTERNET_SETTINGS, name, kind, data)


def proxy_values(wine, names):
    return {name: wine.reg_query(INTERNET_SETTINGS, name) for name in names}


def user_proxy_is_back(wine):
    expected = {name: shown or data for name, (_, data, shown) in USER_PROXY.items()}
    return proxy_values(wine, expected) == expected


def ours_applied(wine):
    return proxy_values(wine, OUR_PROXY) == OUR_PROXY


def proxy_mode_program(run):
    """A signed-in program in "proxy" mode, the test service running, the user's own proxy set."""
    run.start_service()
    set_user_proxy(run.wine)
    program = run.program(settings=signed_in(mode='proxy', lang='en'))
    program.start()
    return program


def connect(run, program):
    answer = program.invoke('connect', timeout=90)
    check(answer['ok'], f'connect: {answer}')
    check(ours_applied(run.wine), f'our proxy is not applied: {proxy_values(run.wine, OUR_PROXY)}')
    check(program.core_processes(), 'no core runs while connected')


class CoreWatch:
    """The helper holding the program's running core, to tell how the core ends: through the
    program's stop (the core killed with code 1 while the program still runs), or by the job
    object that ends every child with the program."""

    def __init__(self, run):
        self.out = tempfile.TemporaryFile()
        self.process = subprocess.Popen([run.wine.wine, HELPER, 'watch-core', PROGRAM], env=run.wine.env,
                                        stdout=self.out, stderr=subprocess.STDOUT)
        wait_for('the helper to hold the core', lambda: b'watching:' in self.text().encode() or
                 self.process.poll() is not None)
        check('watching: core' in self.text(), f'the helper holds no core: {self.text()}')

    def text(self):
        self.out.seek(0)
        return self.out.read().decode(errors='replace')

    def check_stopped(self):
        """The core ended through the stop."""
        try:
            self.process.wait(timeout=150)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        seen = dict(line.split(': ', 1) for line in self.text().splitlines() if ': ' in line)
        check(seen.get('core') == 'ended while the program ran' and seen.get('core exit') == '1',
              f'the core did not end through the stop: {self.text()}')


def pick_from_tray(run, place):
    """A right click on the tray icon, then the item at `place` chosen from its menu."""
    status, _, text = helper(run, 'tray-event', PROGRAM, 'right-up')
    check(status == 0, f'the tray icon cannot be clicked: {text}')
    status, seen, text = helper(run, 'menu', PROGRAM, place)
    check(seen.get('owner') == 'top-level', f'the menu\'s owner is not a top-level window: {text}')
    check(seen.get('foreground') == 'owner', f'the menu\'s owner is not in the foreground: {text}')
    check(status == 0, f'the menu: {text}')


@case(service=True)
def proxy_mode(run):
    """"proxy" mode with the stand-in core: while connected Wine's registry holds our values,
    after disconnect the user's again, and the core is gone."""
    program = proxy_mode_program(run)
    connect(run, program)
    answer = program.invoke('disconnect', timeout=60)
    check(answer['ok'], f'disconnect: {answer}')
    check(user_proxy_is_back(run.wine), f'the user\'s proxy is not back: {proxy_values(run.wine, USER_PROXY)}')
    wait_for('the core to end', lambda: not program.core_processes())


@case(service=True)
def tray(run):
    """The tray through its callback message: a left click brings the hidden window back and
    opens no menu; a right click opens the menu on a top-level owner in the foreground;
    "Connect" connects; "Quit" ends the program with 0, the core ended by the program's stop
    and the user's proxy back."""
    program = proxy_mode_program(run)
    hidden = program.answer(program.call('operation', 'window|hide'))
    check(hidden['ok'], f'window|hide: {hidden}')
    wait_for('the window to hide', lambda: seen_by_helper(run, 'window', PROGRAM).get('window') == 'hidden')
    status, _, text = helper(run, 'tray-event', PROGRAM, 'left-up')
    check(status == 0, f'the tray icon cannot be clicked: {text}')
    wait_for('the window to come back', lambda: seen_by_helper(run, 'window', PROGRAM).get('window') == 'visible')

    pick_from_tray(run, 1)
    wait_for('the tray connect to apply our proxy', lambda: ours_applied(run.wine), timeout=90,
             describe=lambda: proxy_values(run.wine, OUR_PROXY))
    check(program.core_processes(), 'no core runs while connected')

    watch = CoreWatch(run)
    pick_from_tray(run, 3)
    code = program.wait_exit(timeout=60)
    check(code == 0, f'exit code {code} after "Quit": {program.output()}')
    watch.check_stopped()
    check(user_proxy_is_back(run.wine), f'the user\'s proxy is not back: {proxy_values(run.wine, USER_PROXY)}')


@case
def window_closed_by_system(run):
    """Closed by the system (as with Alt+F4) while connected, the window ends the program with
    exit code 0, and the exit's stop ends the core."""
    program = run.program(settings=signed_in(lang='en'))
    program.start()
    answer = program.invoke('connect', timeout=90)
    check(answer['ok'] and answer['value']['connected'], f'connect: {answer}')
    watch = CoreWatch(run)
    check(program.window_message(driver.WINDOW_CLASS, driver.WM_CLOSE) is not None, 'no window of the program')
    check(program.wait_exit() == 0, f'the program ended with {program.process.returncode}: {program.output()}')
    watch.check_stopped()


def events_named(program, name, after=0):
    return [e for e in program.events()[after:] if e['event'] == name]


@case
def hidden_to_the_tray(run):
    """The web view fills the window as it changes size. Hidden by the page's close button, the
    view is made invisible, then suspended; what the program pushes meanwhile (a tray connect,
    then the watchdog's disconnect and error as the core dies) does not pile up in the page.
    The tray's click resumes the view before the window shows, the page gets the current state
    and the last error, and answers again. A minimised window keeps its view."""
    program = run.program(settings=signed_in(lang='en'))
    program.start()
    status, seen, text = helper(run, 'window-size', PROGRAM, 700, 500)
    check(status == 0, f'the window cannot be sized: {text}')
    width, height = (int(n) for n in seen['client'].split('x'))
    wait_for('the view to fill the window', lambda: any(
        e['bounds'] == [0, 0, width, height] == e['client'] for e in events_named(program, 'bounds')),
        describe=lambda: events_named(program, 'bounds'))

    before = len(program.events())
    program.answer(program.call('operation', 'window|minimize'))
    program.invoke('get_state')
    check(seen_by_helper(run, 'window', PROGRAM).get('window') == 'hidden', 'the window is not minimised')
    check(not events_named(program, 'visible', before) and not events_named(program, 'try_suspend', before),
          f'the minimised window gave up its view: {program.events()[before:]}')
    status, _, text = helper(run, 'tray-event', PROGRAM, 'left-up')
    check(status == 0, f'the tray icon cannot be clicked: {text}')
    wait_for('the window to come back', lambda: seen_by_helper(run, 'window', PROGRAM).get('window') == 'visible')

    before = len(program.events())
    program.call('operation', 'window|hide')
    suspended = program.wait_event('the view to be suspended', lambda e: e['event'] == 'suspended', after=before)
    hidden = program.events()[before:]
    visible = [e for e in hidden if e['event'] == 'visible']
    tries = [e for e in hidden if e['event'] == 'try_suspend']
    check(visible and visible[0]['visible'] is False, f'the view was not made invisible: {hidden}')
    check(tries and tries[0]['result'] == 0 and hidden.index(visible[0]) < hidden.index(tries[0]),
          f'TrySuspend came before the view was invisible: {hidden}')
    check(seen_by_helper(run, 'window', PROGRAM).get('window') == 'hidden', 'the window is not hidden')

    # Connected from the tray while hidden: the tooltip follows once the state has been pushed.
    pick_from_tray(run, 1)
    wait_for('the tray connect', lambda: tray_tips(run) == ['TARNWICKEL VPN · Монгол IP'], timeout=90,
             describe=lambda: tray_tips(run))
    # The core dies while the page sleeps: the watchdog's state push and "error" wait for it.
    status, out, err = run.wine.run('taskkill', '/f', '/im', 'sing-box.exe')
    check(status == 0, f'the core cannot be killed: {out}{err}')
    wait_for('the watchdog to disconnect', lambda: tray_tips(run) == ['TARNWICKEL VPN'], timeout=60,
             describe=lambda: tray_tips(run))
    piled = [e for e in program.events() if e['event'] == 'posted' and e.get('while_suspended')]
    check(not piled, f'posted to the suspended page: {piled}')

    before = len(program.events())
    posted_before = len(program.posted())
    status, _, text = helper(run, 'tray-event', PROGRAM, 'left-up')
    check(status == 0, f'the tray icon cannot be clicked: {text}')
    resumed = program.wait_event('the view to resume', lambda e: e['event'] == 'resumed', after=before)
    check(resumed['parent_visible'] is False, f'the view resumed after the window showed: {resumed}')
    wait_for('the window to come back', lambda: seen_by_helper(run, 'window', PROGRAM).get('window') == 'visible')
    back = wait_for('the current state, then the error, in the page',
                    lambda: [m.get('event') for m in program.posted()[posted_before:]] == ['state', 'error'] and
                    program.posted()[posted_before:], describe=lambda: program.posted()[posted_before:])
    check(not back[0]['payload']['connected'], f'the state on coming back: {back[0]}')
    state = program.invoke('get_state')
    check(state['ok'] and not state['value']['connected'], f'get_state after coming back: {state}')


def later_start(run):
    """Another start of the program in the same prefix, as a double click would make it; its
    exit code and output."""
    with tempfile.TemporaryFile() as out:
        try:
            status = subprocess.run([run.wine.wine, run.options.program], env=run.wine.env, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=60).returncode
        except subprocess.TimeoutExpired:
            raise driver.Failed('a later start did not end within 60 s: it runs beside the first')
        out.seek(0)
        return status, out.read().decode(errors='replace')


@case(service=True)
def second_start(run):
    """A later start while the program runs connected in "proxy" mode with its window hidden
    ends with 0 before it touches the settings, the system proxy or the core; the running copy
    stays connected and shows its window in front. A copy killed outright blocks no start."""
    program = proxy_mode_program(run)
    connect(run, program)
    cores = program.core_processes()
    check(len(cores) == 1, f'cores while connected: {cores}')
    settings_path = run.wine.settings_path()
    settings_before = settings_path.read_bytes()
    written_before = settings_path.stat().st_mtime_ns
    hidden = program.answer(program.call('operation', 'window|hide'))
    check(hidden['ok'], f'window|hide: {hidden}')
    wait_for('the window to hide', lambda: seen_by_helper(run, 'window', PROGRAM).get('window') == 'hidden')

    status, text = later_start(run)
    check(status == 0, f'the later start ended with {status}: {text}')
    wait_for('the window to come back in front',
             lambda: (lambda seen: seen.get('window') == 'visible' and seen.get('foreground') == 'yes')(
                 seen_by_helper(run, 'window', PROGRAM)),
             describe=lambda: seen_by_helper(run, 'window', PROGRAM))
    check(program.running(), 'the running copy ended')
    state = program.invoke('get_state')
    check(state['ok'] and state['value']['connected'], f'the running copy no longer says connected: {state}')
    check(ours_applied(run.wine), f'the system proxy is not ours: {proxy_values(run.wine, OUR_PROXY)}')
    check(program.core_processes() == cores, f'cores {program.core_processes()}, before {cores}')
    check(settings_path.read_bytes() == settings_before and settings_path.stat().st_mtime_ns == written_before,
          'settings.json was written')

    program.process.kill()
    program.process.wait(timeout=30)
    again = run.program(settings=signed_in(mode='proxy', lang='en'))
    again.start()
    check(again.running(), 'no start after the running copy was killed')


@case
def explorer_restart(run):
    """After Explorer restarts (its icons gone, then its announcement to every top-level
    window), the program's tray icon is back."""
    program = run.program()
    program.start()
    check(seen_by_helper(run, 'tray', PROGRAM).get('tray') == 'present', 'no tray icon after start')
    status, _, text = helper(run, 'tray-forget', PROGRAM)
    check(status == 0, f'the icon could not be removed: {text}')
    check(seen_by_helper(run, 'tray', PROGRAM).get('tray') == 'absent', 'the icon is still there')
    status, _, text = helper(run, 'taskbar-created')
    check(status == 0, f'the announcement: {text}')
    wait_for('the tray icon to come back', lambda: seen_by_helper(run, 'tray', PROGRAM).get('tray') == 'present')
    check(program.running(), 'the program has ended')


def tray_tips(run):
    status, _, text = helper(run, 'tray-tips')
    check(status == 0, f'the tooltips cannot be read: {text}')
    return [line.split(': ', 1)[1] for line in text.splitlines() if line.startswith('tip: ')]


@case(service=True)
def repeated_taskbar_created(run):
    """Any program may announce Explorer's restart while the icon is still there: after two
    announcements the icon is there once, and its tooltip still follows the state."""
    program = proxy_mode_program(run)
    check(tray_tips(run) == ['TARNWICKEL VPN'], f'the tooltips at start: {tray_tips(run)}')
    # Sent, not posted: each has been handled once the sender is back.
    for _ in range(2):
        check(program.window_message('*', 'TaskbarCreated') is not None, 'the announcement could not be sent')
    connect(run, program)
    wait_for('the tooltip to follow the connect', lambda: tray_tips(run) == ['TARNWICKEL VPN · Монгол IP'],
             describe=lambda: tray_tips(run))
    check(program.invoke('disconnect', timeout=60)['ok'], 'disconnect')


@case(service=True)
def end_of_session(run):
    """At logoff (WM_QUERYENDSESSION, then WM_ENDSESSION to the program's top-level windows,
    then the process ended by the system) the exit's stop has run before the process ends: the
    core ended by it, and the user's proxy back."""
    program = proxy_mode_program(run)
    connect(run, program)
    watch = CoreWatch(run)
    status, seen, text = helper(run, 'end-session', PROGRAM)
    check(seen.get('query') == 'agreed', f'the program refused the end of the session: {text}')
    check(seen.get('process') == 'ended by the system', f'the session\'s end: {text}')
    check(status == 0, f'the session\'s end: {text}')
    # As the windows had answered, before the process ended.
    check(seen.get('proxy server') == USER_PROXY['ProxyServer'][1], f'the user\'s proxy was not back: {text}')
    watch.check_stopped()
    program.wait_exit(timeout=30)
    check(user_proxy_is_back(run.wine), f'the user\'s proxy is not back: {proxy_values(run.wine, USER_PROXY)}')


FAILED_TO_START = [
    ('CreateCoreWebView2EnvironmentWithOptions=0x80070005',
     'the Microsoft Edge WebView2 Runtime 120.0.0.0 is installed but failed to start: its browser process does '
     'not start (0x80070005)'),
    ('CreateCoreWebView2Controller=0x80004005',
     'the Microsoft Edge WebView2 Runtime 120.0.0.0 is installed but failed to start: the web view cannot be '
     'created (0x80004005)'),
    # Without them the page's origin would go to the network, or navigation go unguarded.
    ('AddWebResourceRequestedFilter=0x8007000E',
     'the Microsoft Edge WebView2 Runtime 120.0.0.0 is installed but failed to start: the page cannot be '
     'served to the web view (0x8007000E)'),
    ('add_WebResourceRequested=0x80004005',
     'the Microsoft Edge WebView2 Runtime 120.0.0.0 is installed but failed to start: the page cannot be '
     'served to the web view (0x80004005)'),
    ('add_NavigationStarting=0x80004005',
     'the Microsoft Edge WebView2 Runtime 120.0.0.0 is installed but failed to start: the web view\'s '
     'navigation cannot be guarded (0x80004005)'),
]


@case
def runtime_fails_to_start(run):
    """A runtime that is installed but fails to start is named as such, not as missing: on
    standard error, and in an error box when the program has no standard handles."""
    for failure, line in FAILED_TO_START:
        with tempfile.TemporaryFile() as out:
            status = subprocess.run([run.wine.wine, run.options.program],
                                    env=dict(run.wine.env, TWVPN_WEBVIEW2_FAIL=failure), stdout=out,
                                    stderr=subprocess.STDOUT, timeout=90).returncode
            out.seek(0)
            text = out.read().decode(errors='replace')
        lines = [entry for entry in text.splitlines() if entry.startswith('tarnwickel-vpn: ')]
        check(status == 101 and lines == [f'tarnwickel-vpn: {line}'], f'with {failure}: {status}, {text}')

        status, seen, text = helper(run, 'error-box', driver.windows_path(run.options.program),
                                    env={'TWVPN_WEBVIEW2_FAIL': failure})
        check(status == 0 and seen.get('title') == 'TARNWICKEL VPN' and seen.get('icon') == 'yes',
              f'with {failure}, no error box: {text}')
        check(seen.get('text') == line and seen.get('exit') == '101', f'with {failure}: {text}')


@case
def fatal_error_with_the_tray(run):
    """A fatal error after the tray icon was added, in a program started as from Explorer: while
    its error box shows, the process still alive, the icon has already gone."""
    program = run.program()
    with tempfile.TemporaryFile() as out:
        program.process = subprocess.Popen(
            [run.wine.wine, HELPER, 'error-box', driver.windows_path(run.options.program)],
            env=dict(run.wine.env, TWVPN_WEBVIEW2_CHANNEL=driver.windows_path(program.channel)), stdout=out,
            stderr=subprocess.STDOUT)
        program.wait_event('the page to load', lambda e: e['event'] == 'loaded')
        wait_for('the tray icon', lambda: seen_by_helper(run, 'tray', PROGRAM).get('tray') == 'present')
        # The browser process ends, and the web view cannot be made again.
        program.send({'command': 'fail', 'method': 'CreateCoreWebView2Controller', 'result': driver.E_OUTOFMEMORY})
        program.send({'command': 'process_failed', 'kind': driver.BROWSER_PROCESS_EXITED})
        status = program.process.wait(timeout=180)
        out.seek(0)
        text = out.read().decode(errors='replace')
    seen = dict(line.split(': ', 1) for line in text.splitlines() if ': ' in line)
    check(status == 0 and 'the web view cannot be created' in seen.get('text', ''), f'no error box: {text}')
    check(seen.get('tray') == 'absent', f'the tray icon was there while the error box showed: {text}')
    check(seen.get('exit') == '101', f'the program\'s end: {text}')


if __name__ == '__main__':
    sys.exit(driver.main())
