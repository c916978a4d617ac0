#!/usr/bin/env python3
"""The Windows installer under Wine, in the program tests' prefix: cases of the driver in
program_test.py (same arguments) that install into Program Files, start the installed program,
install over it while it runs connected, and remove it.

Two installers of this build are used, both made from packaging/windows/installer.nsi:
TWVPN_SETUP, shaped as the release one (the build's program, the SDK's WebView2 loader, no
core), and TWVPN_TEST_SETUP (the same program with the stand-in runtime and the stand-in core,
so that the installed program reaches its page and connects). TWVPN_SDK_LOADER is the SDK's
loader, to tell which of the two loaders is installed.

One case per process:  installer_test.py --wine WINE --prefix DIR --program EXE --tools DIR CASE
"""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import program_test as driver  # noqa: E402
import shell_test  # noqa: E402
from program_test import case, check, wait_for  # noqa: E402

SETUP = Path(os.environ.get('TWVPN_SETUP', ''))
TEST_SETUP = Path(os.environ.get('TWVPN_TEST_SETUP', ''))
SDK_LOADER = Path(os.environ.get('TWVPN_SDK_LOADER', ''))
PRODUCT = 'TARNWICKEL VPN'
VERSION = os.environ.get('TWVPN_VERSION', '')
INSTALL_FOLDER = r'C:\Program Files' + '\\' + PRODUCT
UNINSTALL_KEY = r'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' + '\\' + PRODUCT
INSTALLED_FILES = ('tarnwickel-vpn.exe', 'WebView2Loader.dll', 'uninstall.exe')


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


class Installation:
    """Where the installer puts things in the prefix, as Linux paths."""

    def __init__(self, wine):
        self.wine = wine
        # Wine leaves menu entries of the desktop to winemenubuilder, which would write into the
        # account's real folders: not here.
        wine.env['WINEDLLOVERRIDES'] += ';winemenubuilder.exe=d'
        drive = wine.prefix / 'drive_c'
        self.folder = drive / 'Program Files' / PRODUCT
        self.shortcut = drive / 'ProgramData' / 'Microsoft' / 'Windows' / 'Start Menu' / 'Programs' / f'{PRODUCT}.lnk'

    def clear(self):
        """Whatever an earlier, failed run left."""
        shutil.rmtree(self.folder, ignore_errors=True)
        if self.shortcut.exists():
            self.shortcut.unlink()
        self.wine.run('reg', 'delete', UNINSTALL_KEY, '/f')

    def install(self, setup, expected=0):
        check(setup.is_file(), f'no installer at {setup}')
        status, out, err = self.wine.run(setup, '/S', timeout=120)
        check(status == expected, f'the installer ended with {status}, not {expected}: {out}{err}')

    def value(self, name):
        return self.wine.reg_query(UNINSTALL_KEY, name)

    def key_present(self):
        return self.wine.run('reg', 'query', UNINSTALL_KEY)[0] == 0

    def uninstall(self):
        """As Windows' own list of programs runs it: the quiet command line from the key. The
        uninstaller runs on from a copy of itself (so it can remove its own file), so what it
        leaves is waited for."""
        command = self.value('QuietUninstallString')
        check(command == f'"{INSTALL_FOLDER}\\uninstall.exe" /S', f'QuietUninstallString: {command!r}')
        status, out, err = self.wine.run(f'{INSTALL_FOLDER}\\uninstall.exe', '/S', timeout=120)
        check(status == 0, f'the uninstaller ended with {status}: {out}{err}')
        wait_for('the uninstaller to finish', lambda: not self.folder.exists() and not self.key_present(),
                 timeout=90, describe=lambda: (sorted(p.name for p in self.folder.rglob('*')) if self.folder.exists()
                                               else 'no folder', self.key_present()))

    def program(self, run, work_name, **options):
        folder = run.work / work_name
        folder.mkdir()
        program = driver.Program(self.wine, self.folder / 'tarnwickel-vpn.exe', run.options.tools, folder, **options)
        run.programs.append(program)
        return program


def icon_images(ico):
    """The images of an .ico file, in its order."""
    data = Path(ico).read_bytes()
    _, _, count = struct.unpack_from('<HHH', data)
    images = []
    for index in range(count):
        size, offset = struct.unpack_from('<II', data, 6 + 16 * index + 8)
        images.append(data[offset:offset + size])
    return images


def check_resources(executable):
    """The program's icon images, and a version block that names the product and version."""
    def resources(*args):
        result = subprocess.run(['wrestool', *args, str(executable)], capture_output=True)
        check(result.returncode == 0, f'wrestool {args} on {executable}: {result.stderr}')
        return result.stdout
    icons = [resources('-x', '--raw', '-t', '3', '-n', str(number)) for number in range(1, 7)]
    # makensis puts the images in an order of its own.
    check(sorted(icons) == sorted(icon_images(driver.SOURCE / 'icons' / 'icon.ico')), f'{executable.name} does not carry icons/icon.ico')
    version = resources('-x', '--raw', '-t', '16')
    for name, value in (('ProductName', PRODUCT), ('CompanyName', 'TARNWICKEL'), ('ProductVersion', VERSION)):
        # Each key ends with a null and is padded to four bytes before its value.
        pattern = re.escape(f'{name}\0'.encode('utf-16-le')) + b'(\0\0)?' + re.escape(value.encode('utf-16-le'))
        check(re.search(pattern, version),
              f'{executable.name}\'s version block has no {name} {value}')


def check_installed_files(installation, loader, core):
    folder = installation.folder
    for name in INSTALLED_FILES:
        check((folder / name).is_file(), f'{name} is not installed')
    check(digest(folder / 'WebView2Loader.dll') == digest(loader), 'the installed WebView2Loader.dll is not the packed one')
    check((folder / 'core').is_dir(), 'no core folder')
    check(sorted(p.name for p in (folder / 'core').iterdir()) == (['sing-box.exe'] if core else []),
          f'the core folder holds {sorted(p.name for p in (folder / "core").iterdir())}')
    # Wine shows a file's permissions from its Unix mode; "Everyone" may write where others
    # may. Nothing the installer made may be changed by others.
    for path in [folder, folder / 'core', *folder.iterdir(), *(folder / 'core').iterdir()]:
        check(not path.stat().st_mode & 0o002, f'{path} may be changed by Everyone: {oct(path.stat().st_mode)}')


@case
def installer_install_remove(run):
    """A silent install of the release-shaped installer: the files, an empty core folder, the
    shortcut and the uninstall entry; the installed program starts, finds its loader and ends
    with 101 as Wine has no runtime; a silent removal leaves nothing but the user's settings
    and data."""
    installation = Installation(run.wine)
    installation.clear()
    settings = {'token': '', 'server': None, 'expires_at': 0, 'mode': 'proxy', 'lang': 'en', 'proxy_saved': None}
    run.program(settings=settings)
    settings_text = run.wine.settings_path().read_text()
    data = run.wine.user_folder('AppData', 'Local') / driver.IDENTIFIER / 'kept.txt'
    data.parent.mkdir(parents=True, exist_ok=True)
    data.write_text('the user\'s data')

    check_resources(SETUP)
    installation.install(SETUP)
    folder = installation.folder
    check_resources(folder / 'uninstall.exe')
    check_installed_files(installation, SDK_LOADER, core=False)
    check(digest(folder / 'tarnwickel-vpn.exe') == digest(run.options.program), 'the installed program is not the built one')

    expected = {
        'DisplayName': PRODUCT, 'DisplayVersion': VERSION, 'Publisher': 'TARNWICKEL',
        'DisplayIcon': f'{INSTALL_FOLDER}\\tarnwickel-vpn.exe,0', 'InstallLocation': INSTALL_FOLDER,
        'UninstallString': f'"{INSTALL_FOLDER}\\uninstall.exe"',
        'QuietUninstallString': f'"{INSTALL_FOLDER}\\uninstall.exe" /S', 'NoModify': '0x1', 'NoRepair': '0x1',
    }
    values = {name: installation.value(name) for name in expected}
    check(values == expected, f'the uninstall entry: {values}')
    size = int(installation.value('EstimatedSize'), 16)
    files = sum(p.stat().st_size for p in folder.rglob('*') if p.is_file()) // 1024
    check(abs(size - files) <= 4, f'EstimatedSize {size} KiB for {files} KiB of files')

    check(installation.shortcut.is_file(), f'no shortcut at {installation.shortcut}')
    link = installation.shortcut.read_bytes()
    target = f'{INSTALL_FOLDER}\\tarnwickel-vpn.exe'
    check(target.encode() in link or target.encode('utf-16-le') in link, f'the shortcut does not lead to {target}')

    # Started as the shortcut starts it; its own loader beside it says that no runtime is installed.
    status, _, err = run.wine.run(f'{INSTALL_FOLDER}\\tarnwickel-vpn.exe', timeout=90)
    lines = [line for line in err.splitlines() if line.startswith('tarnwickel-vpn: ')]
    check(status == 101 and len(lines) == 1 and 'WebView2 Runtime is not installed' in lines[0],
          f'the installed program ended with {status}: {err}')

    installation.uninstall()
    check(not installation.shortcut.exists(), 'the shortcut is left')
    check(run.wine.settings_path().read_text() == settings_text, 'the user\'s settings were changed')
    check(data.read_text() == 'the user\'s data', 'the user\'s data was changed')


@case(service=True)
def installer_over_running_program(run):
    """Installed with the stand-in runtime and core, the program runs from Program Files and
    connects in "proxy" mode; the release-shaped installer, run silently over it, ends it
    through its own exit (code 0, the user's proxy back, no core left) and puts its files in
    place, keeping the core the folder held. Then removed, core folder and all."""
    installation = Installation(run.wine)
    installation.clear()
    installation.install(TEST_SETUP)
    check_installed_files(installation, run.options.program.parent / 'WebView2Loader.dll', core=True)

    run.start_service()
    shell_test.set_user_proxy(run.wine)
    program = installation.program(run, 'installed', settings=shell_test.signed_in(mode='proxy', lang='en'))
    program.start()
    shell_test.connect(run, program)

    installation.install(SETUP)
    # The installer has waited for the program to end.
    code = program.wait_exit(timeout=5)
    check(code == 0, f'the program ended with {code}: {program.output()}')
    check(shell_test.user_proxy_is_back(run.wine),
          f'the user\'s proxy is not back: {shell_test.proxy_values(run.wine, shell_test.USER_PROXY)}')
    check(not program.core_processes(), 'a core outlived the program')
    check_installed_files(installation, SDK_LOADER, core=True)
    check(installation.value('DisplayVersion') == VERSION, 'the uninstall entry is not there after the upgrade')

    installation.uninstall()
    check(not installation.shortcut.exists(), 'the shortcut is left')


@case
def installer_program_does_not_end(run):
    """A copy of the program whose window does not close: the silent installer waits for it,
    never kills it, and fails with exit code 2 before it changes anything."""
    installation = Installation(run.wine)
    installation.clear()
    installation.install(SETUP)
    before = {p.name: digest(p) for p in installation.folder.iterdir() if p.is_file()}
    ready = run.work / 'unclosable-ready'
    unclosable = run.wine.start(Path(run.options.tools) / 'twvpn_unclosable_window.exe', driver.WINDOW_CLASS,
                                driver.windows_path(ready))
    try:
        wait_for('the window that does not close', lambda: ready.exists() or unclosable.poll() is not None, timeout=60)
        check(unclosable.poll() is None, f'the window\'s program ended with {unclosable.returncode}')
        installation.install(TEST_SETUP, expected=2)
        check(unclosable.poll() is None, 'the installer ended the program')
        after = {p.name: digest(p) for p in installation.folder.iterdir() if p.is_file()}
        check(after == before, 'the installer changed files although the program still runs')
        check(not list((installation.folder / 'core').iterdir()), 'the installer put a core in place')
    finally:
        run.wine.kill()
        unclosable.wait(timeout=30)
    run.wine.fresh()
    installation.uninstall()


if __name__ == '__main__':
    sys.exit(driver.main())
