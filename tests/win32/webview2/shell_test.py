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
    "Connect" connects; "Quit" ends the program with 0, the user's proxy back, no core left."""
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

    pick_from_tray(run, 3)
    code = program.wait_exit(timeout=60)
    check(code == 0, f'exit code {code} after "Quit": {program.output()}')
    check(user_proxy_is_back(run.wine), f'the user\'s proxy is not back: {proxy_values(run.wine, USER_PROXY)}')
    check(not program.core_processes(), 'a core outlived the program')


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


@case(service=True)
def end_of_session(run):
    """At logoff (WM_QUERYENDSESSION, then WM_ENDSESSION to the program's top-level windows,
    then the process ended by the system) the exit's stop has run: no core left, and the
    user's proxy back."""
    program = proxy_mode_program(run)
    connect(run, program)
    status, seen, text = helper(run, 'end-session', PROGRAM)
    check(seen.get('query') == 'agreed', f'the program refused the end of the session: {text}')
    check(seen.get('process') == 'ended by the system', f'the session\'s end: {text}')
    check(status == 0, f'the session\'s end: {text}')
    program.wait_exit(timeout=30)
    check(not program.core_processes(), 'a core outlived the session')
    check(user_proxy_is_back(run.wine), f'the user\'s proxy is not back: {proxy_values(run.wine, USER_PROXY)}')


FAILED_TO_START = [
    ('CreateCoreWebView2EnvironmentWithOptions=0x80070005',
     'the Microsoft Edge WebView2 Runtime 120.0.0.0 is installed but failed to start: its browser process does '
     'not start (0x80070005)'),
    ('CreateCoreWebView2Controller=0x80004005',
     'the Microsoft Edge WebView2 Runtime 120.0.0.0 is installed but failed to start: the web view cannot be '
     'created (0x80004005)'),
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


if __name__ == '__main__':
    sys.exit(driver.main())
