#!/usr/bin/env python3
"""The Debian package, made by CPack from the build as scripts/package makes it: its name and
layout, Debian's checks (lintian, desktop-file-validate, appstreamcli), then installed with
dpkg, started and purged in a private mount namespace whose /usr, /etc and /var are overlays
over the machine's own, so the machine's system folders are never written.

  package_test.py --build DIR --version X.Y.Z --core EXECUTABLE
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / 'support'))
from checks import Failed, check, start_xvfb, wait_for  # noqa: E402

SKIP = 77
IDENTIFIER = 'com.tarnwickel.vpn'
PROGRAM = '/usr/lib/tarnwickel-vpn/tarnwickel-vpn'
CORE_FOLDER = '/usr/lib/tarnwickel-vpn/core'
OVERLAID = ('/usr', '/etc', '/var')
# The one warning lintian may still give: no-manual-page. The program is a desktop program
# without command-line options, started from the menu entry; its README is its manual.
ACCEPTED_LINTIAN = ['no-manual-page']


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)


def make_package(build, out):
    result = run('cpack', '-G', 'DEB', '--config', Path(build) / 'CPackConfig.cmake', '-B', out)
    check(result.returncode == 0, f'cpack failed:\n{result.stdout}\n{result.stderr}')
    packages = list(Path(out).glob('*.deb'))
    check(len(packages) == 1, f'cpack made {packages}')
    return packages[0]


def contents(package):
    """Each entry of the package: path -> (mode text, owner, link target or None)."""
    listing = run('dpkg-deb', '--contents', package).stdout
    entries = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, rest = line.split(None, 5)
        path, _, target = rest.partition(' -> ')
        entries[path.removeprefix('.').rstrip('/') or '/'] = (mode, owner, target or None)
    return entries


def check_layout(package, version):
    check(package.name == f'tarnwickel-vpn_{version}_amd64.deb', f'the package is named {package.name}')
    entries = contents(package)
    expected = {
        PROGRAM: ('-rwxr-xr-x', None),
        '/usr/lib/tarnwickel-vpn/core': ('drwxr-xr-x', None),
        '/usr/bin/tarnwickel-vpn': ('lrwxrwxrwx', '../lib/tarnwickel-vpn/tarnwickel-vpn'),
        f'/usr/share/applications/{IDENTIFIER}.desktop': ('-rw-r--r--', None),
        f'/usr/share/metainfo/{IDENTIFIER}.metainfo.xml': ('-rw-r--r--', None),
        f'/usr/share/icons/hicolor/32x32/apps/{IDENTIFIER}.png': ('-rw-r--r--', None),
        f'/usr/share/icons/hicolor/128x128/apps/{IDENTIFIER}.png': ('-rw-r--r--', None),
        f'/usr/share/icons/hicolor/256x256/apps/{IDENTIFIER}.png': ('-rw-r--r--', None),
        f'/usr/share/icons/hicolor/scalable/apps/{IDENTIFIER}.svg': ('-rw-r--r--', None),
        '/usr/share/doc/tarnwickel-vpn/copyright': ('-rw-r--r--', None),
        '/usr/share/doc/tarnwickel-vpn/changelog.gz': ('-rw-r--r--', None),
    }
    for path, (mode, target) in expected.items():
        check(path in entries, f'{path} is not in the package: {sorted(entries)}')
        check(entries[path][0] == mode and entries[path][2] == target, f'{path}: {entries[path]}')
    wrong_owner = {path: entry[1] for path, entry in entries.items() if entry[1] != 'root/root'}
    check(not wrong_owner, f'not root\'s: {wrong_owner}')
    # The core folder is empty when the build was given no core.
    check(not [p for p in entries if p.startswith('/usr/lib/tarnwickel-vpn/core/')],
          f'the core folder holds {[p for p in entries if p.startswith("/usr/lib/tarnwickel-vpn/core/")]}')
    depends = run('dpkg-deb', '--field', package, 'Depends').stdout
    # From dpkg-shlibdeps: the libraries the program links, with their versions.
    for library in ('libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libcurl4', 'libc6', 'adduser'):
        check(library in depends, f'Depends has no {library}: {depends}')
    check('(>=' in depends, f'Depends has no versions, so no dpkg-shlibdeps: {depends}')
    return entries


def debian_checks(package, work):
    lintian = run('lintian', '--fail-on', 'error,warning', '--suppress-tags', ','.join(ACCEPTED_LINTIAN),
                  '--tag-display-limit', '0', package)
    check(lintian.returncode == 0, f'lintian:\n{lintian.stdout}{lintian.stderr}')
    unpacked = work / 'unpacked'
    check(run('dpkg-deb', '--extract', package, unpacked).returncode == 0, 'the package does not unpack')
    desktop = run('desktop-file-validate', unpacked / f'usr/share/applications/{IDENTIFIER}.desktop')
    check(desktop.returncode == 0 and not desktop.stdout.strip(), f'desktop-file-validate:\n{desktop.stdout}')
    metainfo = run('appstreamcli', 'validate', '--no-net', '--pedantic',
                   unpacked / f'usr/share/metainfo/{IDENTIFIER}.metainfo.xml')
    check(metainfo.returncode == 0, f'appstreamcli validate:\n{metainfo.stdout}{metainfo.stderr}')
    return unpacked


def desktop_entry(unpacked, key):
    for line in (unpacked / f'usr/share/applications/{IDENTIFIER}.desktop').read_text().splitlines():
        if line.startswith(key + '='):
            return line.split('=', 1)[1]
    return None


# Inside the namespace ---------------------------------------------------------------------

def overlay_system(work):
    """The machine's system folders as overlays whose changes go to `work`."""
    check(run('mount', '--make-rprivate', '/').returncode == 0, 'mounts cannot be made private')
    for folder in OVERLAID:
        name = folder.strip('/')
        upper, scratch = work / 'upper' / name, work / 'scratch' / name
        upper.mkdir(parents=True)
        scratch.mkdir(parents=True)
        mounted = run('mount', '-t', 'overlay', 'overlay', '-o',
                      f'lowerdir={folder},upperdir={upper},workdir={scratch}', folder)
        check(mounted.returncode == 0, f'{folder} cannot be overlaid: {mounted.stderr}')


def window_of(display, pid):
    found = run('xdotool', 'search', '--onlyvisible', '--pid', str(pid), '--name', 'TARNWICKEL VPN',
                env=dict(os.environ, DISPLAY=display))
    return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None


def start_installed(work, startup_class):
    """/usr/bin/tarnwickel-vpn, as the menu entry starts it, brings up its window, whose
    class is the one that the desktop entry names."""
    xvfb, display = start_xvfb(work)
    home = work / 'home'
    home.mkdir()
    env = {'PATH': '/usr/bin:/bin', 'DISPLAY': display, 'HOME': str(home), 'LANG': 'C.UTF-8', 'NO_AT_BRIDGE': '1'}
    log = open(work / 'program.log', 'wb')
    program = subprocess.Popen(['tarnwickel-vpn'], env=env, stdout=log, stderr=log, cwd=home)
    try:
        def window():
            check(program.poll() is None,
                  f'the program ended with {program.returncode}: {(work / "program.log").read_text()}')
            return window_of(display, program.pid)
        shown = wait_for('the installed program\'s window', window, timeout=60)
        wm_class = run('xprop', '-id', shown, 'WM_CLASS', env=dict(os.environ, DISPLAY=display)).stdout
        check(f'"{startup_class}"' in wm_class.split('=', 1)[-1].split(',')[-1],
              f'the window\'s class is {wm_class.strip()}, the desktop entry says {startup_class}')
        executable = os.readlink(f'/proc/{program.pid}/exe')
        check(executable == PROGRAM, f'the program runs from {executable}')
    finally:
        program.terminate()
        try:
            program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        xvfb.terminate()
        xvfb.wait()


def inside(options):
    work = Path(options.work)
    package = Path(options.package)
    overlay_system(work)
    installed = run('dpkg', '--install', package)
    check(installed.returncode == 0, f'dpkg --install:\n{installed.stdout}{installed.stderr}')
    check(run('getent', 'group', 'tarnwickel-vpn').returncode == 0, 'postinst made no group tarnwickel-vpn')
    files = [line for line in run('dpkg', '--listfiles', 'tarnwickel-vpn').stdout.splitlines()
             if line.startswith(('/usr/lib/tarnwickel-vpn', '/usr/bin/tarnwickel-vpn', '/usr/share/doc/tarnwickel-vpn'))
             or IDENTIFIER in line]
    check(len(files) >= 11, f'dpkg lists {files}')
    for path in files:
        check(os.path.lexists(path), f'{path} is not installed')
    folder = os.stat(CORE_FOLDER)
    check(folder.st_uid == 0 and folder.st_gid == 0 and (folder.st_mode & 0o7777) == 0o755,
          f'the core folder: uid {folder.st_uid}, gid {folder.st_gid}, mode {oct(folder.st_mode)}')

    # The README's recipe for "tun" mode, on the package's core folder and postinst's group.
    core = f'{CORE_FOLDER}/sing-box'
    for step in (['install', '-o', 'root', '-g', 'tarnwickel-vpn', '-m', '0750', options.core, core],
                 ['setcap', 'cap_net_admin+ep', core]):
        done = run(*step)
        check(done.returncode == 0, f'{" ".join(step)}: {done.stderr}')
    capability = run('getcap', core).stdout
    check('cap_net_admin=ep' in capability, f'the core has no capability: {capability!r}')

    start_installed(work, options.startup_class)

    # A core put there by hand is not the package's: removed first, as the README says.
    os.unlink(core)

    purged = run('dpkg', '--purge', 'tarnwickel-vpn')
    check(purged.returncode == 0, f'dpkg --purge:\n{purged.stdout}{purged.stderr}')
    left = [path for path in files if os.path.lexists(path)]
    check(not left, f'left after removal: {left}')
    print(f'installed, started and purged: {len(files)} paths of the package, none left')


# Outside ----------------------------------------------------------------------------------

def machine_root():
    """Root of the machine, not of a user namespace (as `unshare --map-root-user` makes), whose
    root cannot write the machine's dpkg database even through an overlay."""
    if os.geteuid() != 0:
        return False
    mapping = Path('/proc/self/uid_map').read_text().split()
    return mapping[:3] == ['0', '0', '4294967295']


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build')
    parser.add_argument('--version')
    parser.add_argument('--core', help='an executable that stands for the core in the capability recipe')
    parser.add_argument('--inside', action='store_true')
    parser.add_argument('--work')
    parser.add_argument('--package')
    parser.add_argument('--startup-class')
    options = parser.parse_args()
    try:
        if options.inside:
            inside(options)
            return 0
        for tool in ('cpack', 'lintian', 'desktop-file-validate', 'appstreamcli', 'dpkg-shlibdeps', 'setcap'):
            check(shutil.which(tool), f'{tool} is missing (scripts/common.sh installs it)')
        with tempfile.TemporaryDirectory(prefix='twvpn-package-') as temporary:
            work = Path(temporary)
            package = make_package(options.build, work / 'out')
            check_layout(package, options.version)
            unpacked = debian_checks(package, work)
            print(f'{package.name}: layout, lintian, desktop-file-validate and appstreamcli pass')
            if not machine_root():
                print('not root: the package is not installed here (dpkg and the overlays need root)')
                return SKIP
            startup_class = desktop_entry(unpacked, 'StartupWMClass')
            check(startup_class, 'the desktop entry has no StartupWMClass')
            (work / 'inside').mkdir()
            result = subprocess.run(['unshare', '--mount', '--propagation', 'private', '--', sys.executable,
                                     __file__, '--inside', '--work', str(work / 'inside'), '--package', str(package),
                                     '--startup-class', startup_class, '--core', options.core])
            return result.returncode
    except Failed as failure:
        print(f'FAILED: {failure}')
        return 1


if __name__ == '__main__':
    sys.exit(main())
