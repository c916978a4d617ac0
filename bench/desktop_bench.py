#!/usr/bin/env python3
"""Measures the desktop program as a whole on an X display with a window manager (openbox)
and a system tray (trayer), the same desktop the whole-program tests use. bench/desktop-bench
builds what it needs and calls this.

start: the program beside the floor of its platform (twvpn_bare_window: a bare web view
  window loading the same page from a custom scheme), in turns, each with a home of its own:
  - the time from starting the process to its page on the screen, read from the screen's
    pixels by twvpn_paint_probe, so both are measured the same way and neither needs a hook:
    "first paint" is the first moment the window shows more than one colour (the page's first
    frame), "shown" the last change before the picture stayed the same for a second (the
    page's screen faded in);
  - memory once idle (some seconds after "shown") of the main process and of each web
    process (WebKitWebProcess, WebKitNetworkProcess), from /proc/<pid>/smaps_rollup: the
    proportional set size (PSS), and the private dirty pages, the memory a process has
    written for itself. PSS, and private clean pages, move with whatever else on the machine
    maps the same libraries (another WebKit program); private dirty pages do not.
tray: on the program's turns of the same runs, once its start has been measured: the page's
  close button hides the window; 30 s later the memory of every process of the program is read
  again (hidden), against the memory read once it was idle (shown); then the tray's "open"
  (from its menu, by keys, --menu-dwell seconds after the menu appeared) brings the window
  back, and the paint probe times it as it times a start: the window mapped, the page's first
  frame, the picture settled; from the moment "open" is chosen, and from the press on the
  tray icon that opened the menu.
soak: the test build connected in "proxy" mode through the stand-in core against the
  loopback test service, its window hidden (and its page given up) from the first sample on;
  memory of the main process, the web processes and the core sampled once a minute. At the
  end the tray opens the window, whose page must show the connection's clock gone on.
"""

import argparse
import functools
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / 'tests' / 'desktop'))
import desktop_test  # noqa: E402  (the whole-program tests' desktop and program driver)

MIB = 1024 * 1024
FIGURES = {'pss': 'PSS  ', 'dirty': 'dirty'}


# Processes and their memory -------------------------------------------------------------

def parent_of_each():
    """Every live process's parent, as {pid: ppid}."""
    parents = {}
    for entry in Path('/proc').iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / 'stat').read_text().rsplit(')', 1)[1].split()
        except OSError:
            continue
        if fields[0] != 'Z':
            parents[int(entry.name)] = int(fields[1])
    return parents


def descendants(pid):
    parents = parent_of_each()
    found = []
    frontier = [pid]
    while frontier:
        parent = frontier.pop()
        for child, its_parent in parents.items():
            if its_parent == parent:
                found.append(child)
                frontier.append(child)
    return found


def command_name(pid):
    try:
        return Path(f'/proc/{pid}/comm').read_text().strip()
    except OSError:
        return '?'


def kind_of(pid):
    name = command_name(pid)
    if name.startswith('WebKitWebProces'):
        return 'web'
    if name.startswith('WebKitNetworkP'):
        return 'network'
    if name == 'sing-box':
        return 'core'
    return 'other:' + name


def rollup(pid):
    """PSS and the private dirty pages in bytes; None for a process gone meanwhile."""
    try:
        text = Path(f'/proc/{pid}/smaps_rollup').read_text()
    except OSError:
        return None
    values = {}
    for line in text.splitlines()[1:]:
        key, _, rest = line.partition(':')
        parts = rest.split()
        if parts and parts[0].isdigit():
            values[key.strip()] = int(parts[0]) * 1024
    return {'pss': values.get('Pss', 0), 'dirty': values.get('Private_Dirty', 0)}


def memory_of(pid):
    """The process and its descendants by kind: {'main': {...}, 'web': {...}, ...}, each
    kind's figures summed over its processes, with their count."""
    sample = {}
    for member, kind in [(pid, 'main')] + [(child, kind_of(child)) for child in descendants(pid)]:
        figures = rollup(member)
        if figures is None:
            continue
        entry = sample.setdefault(kind, {'pss': 0, 'dirty': 0, 'count': 0})
        entry['pss'] += figures['pss']
        entry['dirty'] += figures['dirty']
        entry['count'] += 1
    return sample


def end_tree(process, timeout=15.0):
    """Asks the process to end (SIGTERM, as the system's logout would), then makes sure that
    neither it nor any of its descendants are left."""
    family = descendants(process.pid)
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    deadline = time.monotonic() + timeout
    while any(alive(pid) for pid in family) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in family:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def alive(pid):
    try:
        return Path(f'/proc/{pid}/stat').read_text().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


# Figures --------------------------------------------------------------------------------

def spread(values, unit='', scale=1.0, digits=0):
    if not values:
        return 'n/a'
    shown = [value / scale for value in values]
    return (f'median {statistics.median(shown):.{digits}f}{unit}  '
            f'min {min(shown):.{digits}f}{unit}  max {max(shown):.{digits}f}{unit}')


def load_note():
    one, five, fifteen = os.getloadavg()
    return f'load average {one:.1f} {five:.1f} {fifteen:.1f} on {os.cpu_count()} processors'


def program_env(desktop, home):
    """A home of its own and nothing of the caller's desktop session, as the tests have."""
    for folder in ('.config', '.local/share', '.cache'):
        (home / folder).mkdir(parents=True, exist_ok=True)
    return {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'DISPLAY': desktop.env['DISPLAY'],
            'HOME': str(home), 'XDG_CONFIG_HOME': str(home / '.config'),
            'XDG_DATA_HOME': str(home / '.local/share'), 'XDG_CACHE_HOME': str(home / '.cache'),
            'LANG': 'C.UTF-8', 'NO_AT_BRIDGE': '1'}


# start ----------------------------------------------------------------------------------

class PaintProbe:
    """twvpn_paint_probe, started ahead so that it is connected to the display when the
    moment it measures from comes."""

    def __init__(self, desktop, probe):
        self.watcher = subprocess.Popen([str(probe), '--settle', '1000', '--timeout', '60'], env=desktop.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        desktop_test.check(self.watcher.stdout.readline().strip() == 'ready', 'the paint probe did not start')

    def times(self, pid, started, what):
        """The probe's times (ms) for the window of `pid`, from `started` (monotonic ns)."""
        self.watcher.stdin.write(f'{pid} {started}\n')
        self.watcher.stdin.close()
        times = {}
        for line in self.watcher.stdout:
            key, _, value = line.strip().partition(' ')
            times[key] = value
        self.watcher.wait()
        desktop_test.check('shown' in times, f'{what}: {times}')
        return {key: int(value) for key, value in times.items()}

    def close(self):
        if self.watcher.poll() is None:
            self.watcher.kill()
            self.watcher.wait()


def start_once(desktop, probe, command, home, log, idle, then=None):
    """One start: the probe's times (ms), the memory once idle, and what `then(process)` gives
    before the program ends."""
    watcher = PaintProbe(desktop, probe)
    started = time.monotonic_ns()
    process = subprocess.Popen([str(command)], env=program_env(desktop, home), stdout=log, stderr=log)
    try:
        times = watcher.times(process.pid, started, f'{command.name} (see {log.name})')
        time.sleep(idle)
        desktop_test.check(process.poll() is None, f'{command.name} ended with {process.returncode}')
        memory = memory_of(process.pid)
        after = then(process) if then else None
    finally:
        end_tree(process)
        watcher.close()
    return times, memory, after


# tray -----------------------------------------------------------------------------------

# Where the page's close button sits, in CSS pixels from the window's top left corner: the
# title bar is 44 pixels high, its 34-pixel buttons end 6 pixels from the right edge of the
# 400-pixel window (ui/app.css). The measured build has no test hook to ask.
CLOSE_BUTTON = (400 - 6 - 34 / 2, 44 / 2)
WINDOW_SIZE = (400, 660)
HIDDEN_FOR = 30.0


def windows_of(desktop, pid):
    """The viewable windows of the process, as {'id', 'x', 'y', 'width', 'height'}."""
    found = []
    listed = subprocess.run(['xdotool', 'search', '--onlyvisible', '--pid', str(pid)], env=desktop.env,
                            capture_output=True, text=True)
    for xid in listed.stdout.split():
        shell = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', xid], env=desktop.env,
                               capture_output=True, text=True)
        values = dict(line.split('=', 1) for line in shell.stdout.split() if '=' in line)
        if {'X', 'Y', 'WIDTH', 'HEIGHT'} <= values.keys():
            found.append({'id': int(xid), 'x': int(values['X']), 'y': int(values['Y']),
                          'width': int(values['WIDTH']), 'height': int(values['HEIGHT'])})
    return found


def main_window(desktop, pid):
    return next((w for w in windows_of(desktop, pid) if (w['width'], w['height']) == WINDOW_SIZE), None)


def tray_icon(desktop, pid):
    """The tray icon's window: the program's small one, docked into the tray."""
    return next((w for w in windows_of(desktop, pid) if w['width'] <= 64 and w['height'] <= 64), None)


def tray_once(desktop, probe, dwell, process):
    """Hides the window with the page's close button, reads the memory 30 s later, then times
    the tray's "open", chosen `dwell` seconds after its menu appeared, from that choice and
    from the press on the icon that opened the menu."""
    pid = process.pid
    window = desktop_test.wait_for('the window', lambda: main_window(desktop, pid), timeout=30)
    desktop.click(window['x'] + CLOSE_BUTTON[0], window['y'] + CLOSE_BUTTON[1])
    desktop_test.wait_for('the window to hide', lambda: main_window(desktop, pid) is None, timeout=30)
    time.sleep(HIDDEN_FOR)
    desktop_test.check(process.poll() is None, f'the program ended with {process.returncode}')
    hidden = memory_of(pid)

    icon = desktop_test.wait_for('the tray icon', lambda: tray_icon(desktop, pid), timeout=30)
    watcher = PaintProbe(desktop, probe)
    try:
        pressed = time.monotonic_ns()
        desktop.click(icon['x'] + icon['width'] / 2, icon['y'] + icon['height'] / 2, button=3)
        desktop_test.wait_for('the tray menu', lambda: len(windows_of(desktop, pid)) > 1, timeout=30)
        time.sleep(dwell)
        desktop.xdotool('key', 'Down', 'Down')  # "open", the second item
        started = time.monotonic_ns()
        desktop.xdotool('key', 'Return')
        times = watcher.times(pid, started, 'the window opened from the tray')
    finally:
        watcher.close()
    since_press = {key: value + (started - pressed) // 1_000_000 for key, value in times.items()}
    return {'hidden': hidden, 'times': times, 'since press': since_press}


def run_start(options):
    work = Path(tempfile.mkdtemp(prefix='twvpn-bench-'))
    subjects = {'program': options.program.resolve(), 'floor': options.bare.resolve()}
    results = {name: [] for name in subjects}
    trays = []
    print(f'start: {load_note()}; logs in {work}')
    if options.cpus:
        print(f'pinned to processors {sorted(os.sched_getaffinity(0))}')
    desktop = desktop_test.Desktop(work)
    try:
        time.sleep(1.0)  # the tray and the window manager settle
        homes = {name: work / f'{name}-home' for name in subjects}
        with open(work / 'programs.log', 'ab') as log:
            for round_number in range(options.warmup + options.runs):
                # A B, then B A: a drift in the machine's load weighs on both alike.
                order = list(subjects) if round_number % 2 == 0 else list(reversed(subjects))
                for name in order:
                    then = functools.partial(tray_once, desktop, options.probe.resolve(), options.menu_dwell) \
                        if name == 'program' and options.tray else None
                    times, memory, tray = start_once(desktop, options.probe.resolve(), subjects[name], homes[name],
                                                     log, options.idle, then)
                    counted = round_number >= options.warmup
                    if counted:
                        results[name].append((times, memory))
                        if tray:
                            trays.append((memory, tray))
                    print(f'  {"run" if counted else "warm-up"} {round_number + 1 - options.warmup if counted else ""}'
                          f' {name:8} window {times.get("window")} ms, first paint {times["first-paint"]} ms,'
                          f' shown {times["shown"]} ms; PSS ' + memory_line(memory), flush=True)
                    if tray:
                        print(f'           tray: hidden PSS {memory_line(tray["hidden"])}; open: window'
                              f' {tray["times"].get("window")} ms, first paint {tray["times"]["first-paint"]} ms,'
                              f' shown {tray["times"]["shown"]} ms; from the press: first paint'
                              f' {tray["since press"]["first-paint"]} ms', flush=True)
    finally:
        desktop.close()
    report_start(results, options)
    if trays:
        report_tray(trays)
    shutil.rmtree(work, ignore_errors=True)


def memory_line(memory):
    return ', '.join(f'{kind} {figures["pss"] / MIB:.1f}' for kind, figures in sorted(memory.items())) + \
        f', total {total_pss(memory) / MIB:.1f} MiB'


def total_pss(memory):
    return sum(figures['pss'] for figures in memory.values())


def report_tray(trays):
    print(f'\ntray, {len(trays)} counted runs, {load_note()}:')
    kinds = sorted({kind for shown, tray in trays for memory in (shown, tray['hidden']) for kind in memory})
    for kind in kinds + ['total']:
        for figure in FIGURES:
            def value(memory, kind=kind, figure=figure):
                if kind == 'total':
                    return sum(entry[figure] for entry in memory.values())
                return memory.get(kind, {}).get(figure, 0)
            print(f'  {FIGURES[figure]} {kind:9} shown  {spread([value(shown) for shown, _ in trays], " MiB", MIB, 1)}')
            print(f'  {FIGURES[figure]} {kind:9} hidden {spread([value(t["hidden"]) for _, t in trays], " MiB", MIB, 1)}')
    counts = sorted({tuple(sorted((kind, entry['count']) for kind, entry in t['hidden'].items())) for _, t in trays})
    print(f'  processes of each kind while hidden: {counts}')
    ratios = [total_pss(t['hidden']) / total_pss(shown) for shown, t in trays]
    print(f'  hidden / shown total PSS (goal: at most 0.35) {spread(ratios, digits=2)}')
    for start in ('times', 'since press'):
        for key in ('window', 'first-paint', 'shown'):
            label = f'{"open" if start == "times" else "press"} to {key}'
            print(f'  {label:20} {spread([t[start][key] for _, t in trays if key in t[start]], " ms")}')


def report_start(results, options):
    print(f'\n{options.runs} counted starts each (after {options.warmup} warm-up), {load_note()}')
    kinds = sorted({kind for runs in results.values() for _, memory in runs for kind in memory})

    def memory_figure(memory, kind, figure):
        if kind == 'total':
            return sum(entry[figure] for entry in memory.values())
        return memory.get(kind, {}).get(figure, 0)
    for name, runs in results.items():
        print(f'{name}:')
        for key in ('window', 'first-paint', 'shown'):
            print(f'  {key:13} {spread([times[key] for times, _ in runs], " ms")}')
        for kind in kinds + ['total']:
            for figure in FIGURES:
                values = [memory_figure(memory, kind, figure) for _, memory in runs]
                print(f'  {FIGURES[figure]} {kind:9} {spread(values, " MiB", MIB, 1)}')
        counts = {kind: sorted({memory.get(kind, {}).get('count', 0) for _, memory in runs}) for kind in kinds}
        print(f'  processes of each kind: {counts}')

    print('program / floor, pair by pair (goal: start at most 1.2, memory at most 1.1):')
    pairs = list(zip(results['program'], results['floor']))

    def ratios(pick):
        return spread([pick(a) / pick(b) for a, b in pairs if pick(b)], digits=2)
    for key in ('window', 'first-paint', 'shown'):
        print(f'  {key:13} {ratios(lambda run, key=key: run[0][key])}')
    for kind in kinds + ['total']:
        for figure in FIGURES:
            print(f'  {FIGURES[figure]} {kind:9} {ratios(lambda run, k=kind, f=figure: memory_figure(run[1], k, f))}')


# soak -----------------------------------------------------------------------------------

def run_soak(options):
    work = Path(tempfile.mkdtemp(prefix='twvpn-soak-'))
    print(f'soak: {load_note()}; logs in {work}', flush=True)
    desktop = desktop_test.Desktop(work)
    run = desktop_test.Run(desktop, options.program.resolve(), work, work / 'screens', 'soak',
                           options.service.resolve())
    program = None
    finished = False
    try:
        run.start_service()
        program = run.program(settings=desktop_test.signed_in(mode='proxy', lang='en'))
        program.start()
        program.click_page('#power')
        desktop_test.wait_for('the tray to say connected', lambda: program.menu_texts()[0] == 'Disconnect')
        desktop_test.wait_for('the IP line', lambda: 'Darkhan' in program.page(
            "return document.getElementById('st-sub').textContent"))
        clock = clock_reading(program)
        program.click_page('#close')
        desktop_test.wait_for('the window to hide', lambda: not program.window()['visible'])
        # Measured from the moment the hidden window has given its page up.
        desktop_test.wait_for('the web process to end', lambda: not program.web_processes(), timeout=60)
        print(f'connected, window hidden, clock at {clock} before hiding', flush=True)

        samples = []
        began = time.monotonic()
        for number in range(round(options.minutes * 60 / options.interval) + 1):
            time.sleep(max(0.0, began + number * options.interval - time.monotonic()))
            sample = memory_of(program.process.pid)
            samples.append(sample)
            print(f'  {(time.monotonic() - began) / 60:4.1f} min: ' + ', '.join(
                f'{kind} PSS {figures["pss"] / MIB:.1f} dirty {figures["dirty"] / MIB:.1f}'
                for kind, figures in sorted(sample.items())) + ' MiB', flush=True)

        desktop_test.check(program.menu_texts()[0] == 'Disconnect', 'no longer connected at the end')
        program.choose_from_tray('open')
        desktop_test.wait_for('the window to come back', lambda: program.window()['visible'])
        # The page opened again builds itself anew: its clock shows once it has the state.
        later = desktop_test.wait_for(f'the clock to have gone on from {clock}',
                                      lambda: clock_gone_on(program, clock))
        print(f'still connected at the end, clock at {later} on the page opened again; {load_note()}')
        for kind in sorted({kind for sample in samples for kind in sample}):
            for figure in FIGURES:
                values = [sample.get(kind, {}).get(figure, 0) / MIB for sample in samples]
                print(f'  {kind:8} {FIGURES[figure]} first {values[0]:6.1f}  last {values[-1]:6.1f}'
                      f'  change {values[-1] - values[0]:+5.1f}  (min {min(values):.1f}, max {max(values):.1f}) MiB')
        program.choose_from_tray('quit')
        desktop_test.check(program.wait_exit() == 0, 'quit did not end with 0')
        finished = True
    finally:
        if program:
            program.stop()
        run.stop_service()
        desktop.close()
    if finished:
        shutil.rmtree(work, ignore_errors=True)


def clock_reading(program):
    """The connection clock as the (hidden) page shows it."""
    text = program.page("return document.getElementById('st-sub').textContent")
    return text.rsplit(' ', 1)[-1]


def clock_gone_on(program, earlier):
    """The clock's reading once it shows a time other than `earlier`; None until then."""
    text = clock_reading(program)
    return text if re.fullmatch(r'\d+:\d\d:\d\d', text) and text != earlier else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument('--cpus', help='processors to run everything on (as taskset -c takes them), e.g. 4-7')
    commands = parser.add_subparsers(dest='command', required=True)
    start = commands.add_parser('start', parents=[common], help='start time and idle memory beside the floor')
    start.add_argument('--program', required=True, type=Path)
    start.add_argument('--bare', required=True, type=Path)
    start.add_argument('--probe', required=True, type=Path)
    start.add_argument('--runs', type=int, default=10)
    start.add_argument('--warmup', type=int, default=1)
    start.add_argument('--idle', type=float, default=4.0, help='seconds after "shown" before memory is read')
    start.add_argument('--no-tray', dest='tray', action='store_false', help='leave the tray phase out')
    start.add_argument('--menu-dwell', type=float, default=0.0,
                       help='seconds the tray menu stays open before "open" is chosen')
    soak = commands.add_parser('soak', parents=[common], help='memory while connected with the window hidden')
    soak.add_argument('--program', required=True, type=Path)
    soak.add_argument('--service', required=True, type=Path)
    soak.add_argument('--minutes', type=float, default=10.0)
    soak.add_argument('--interval', type=float, default=60.0, help='seconds between samples')
    options = parser.parse_args()
    if options.cpus:
        os.sched_setaffinity(0, parse_cpus(options.cpus))
    if options.command == 'start':
        run_start(options)
    else:
        run_soak(options)


def parse_cpus(text):
    cpus = set()
    for part in text.split(','):
        first, _, last = part.partition('-')
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


if __name__ == '__main__':
    main()
