#!/usr/bin/env python3
"""The desktop program end to end, as a person uses it.

    vorrel_desktop.py --build DIR [--artefacts DIR] TEST

Each test runs inside tests/link/dnssd-netns (its own network with only lo,
its own mount and pid namespace, a system bus and, unless the test says
otherwise, an avahi-daemon on lo). Inside it starts an Xvfb of its own
(-displayfd, no TCP), trayer as the system tray, and vorrel in a fresh HOME
with fake VirtualBox, VBoxManage and xdg-open first on PATH and no LANG.
devicesim plays the device from 127.0.0.2. Windows are found and typed into
with xdotool (a password only ever through a 0600 file), the icon clicked in
the tray, and after every step a screenshot of the screen goes to the
artefact folder; tesseract reads the menu from it. Every wait is on an event
with a generous guard. Everything started is stopped by its pid and every
mount undone, also when a check fails.

Exit status: 0 passed, 1 failed, 77 skipped (no root, no /dev/fuse, a
missing tool, or a step whose program side is not there yet).
"""
import argparse
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NETNS = os.path.join(SOURCE, 'tests', 'link', 'dnssd-netns')
SKIP = 77
GUARD = 60  # seconds: only against hanging, never the thing measured
GUID_WORK = '7c9e6679-7425-40de-944b-e07fc1f90ae7'
GUID_HOME = '16fd2706-8baf-433b-82eb-8c7fada847da'
# The account's password, typed into the login window: an umlaut on purpose.
PASSWORD = 'Geheimnis-\u00e4-42'
TOOLS = ['Xvfb', 'setxkbmap', 'trayer', 'xdotool', 'import', 'convert', 'tesseract', 'avahi-browse', 'dbus-daemon',
         'avahi-daemon', 'unshare', 'cmp', 'fusermount']


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def pending(what):
    """A step whose program side is still missing: skipped with the reason,
    run anyway when VORREL_E2E_PENDING=1 (to switch it on once it lands)."""
    if os.environ.get('VORREL_E2E_PENDING') != '1':
        raise Skip('pending: ' + what)


def read(path, mode='r'):
    try:
        with open(path, mode, **({} if 'b' in mode else {'encoding': 'utf-8', 'errors': 'replace'})) as f:
            return f.read()
    except OSError:
        return b'' if 'b' in mode else ''


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, 'w', encoding='utf-8') as f:
        f.write(text)
    os.chmod(path, 0o600)


def wait_for(pred, what, guard=GUARD, detail=lambda: ''):
    """Polls `pred` until it answers something true; fails after `guard`
    seconds (a guard against hanging only)."""
    end = time.monotonic() + guard
    delay = 0.02
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure('timed out waiting for %s\n%s' % (what, detail()))
        time.sleep(delay)
        delay = min(delay * 2, 0.25)


def mounted(path):
    return any(line.split(' ')[1] == path for line in read('/proc/mounts').splitlines() if ' ' in line)


class Desk:
    """One test's world: temp folder on a size-limited tmpfs, X display with a
    tray, fakes, vorrel and the devices; `close` undoes all of it."""

    def __init__(self, build, artefacts, name):
        self.build = build
        self.name = name
        self.procs = []  # (name, Popen) in start order
        self.step_no = 0
        self.started = time.monotonic()
        self.art = os.path.join(artefacts, name)
        shutil.rmtree(self.art, ignore_errors=True)
        os.makedirs(self.art)
        self.work = tempfile.mkdtemp(prefix='vorrel-desktop-')
        # Large files only on a size-limited tmpfs; the mount namespace is
        # the test's own, so it goes with the test at the latest.
        subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=1200m,mode=0700', 'tmpfs', self.work], check=True)
        self.home = os.path.join(self.work, 'home')
        self.bin = os.path.join(self.work, 'bin')
        self.records = os.path.join(self.work, 'records')
        for d in (self.home, self.bin, self.records):
            os.makedirs(d, mode=0o700)
        self.data = os.path.join(self.home, '.local', 'share', 'org.vorrel.Vorrel')
        self.pwfile = os.path.join(self.work, 'password')
        write_private(self.pwfile, PASSWORD + '\n')
        self.typed = os.path.join(self.work, 'typed')  # what xdotool types: no newline
        write_private(self.typed, PASSWORD)
        self.fakes()
        self.display = None
        self.reserved = None
        self.vorrel = None
        self.out_path = os.path.join(self.work, 'vorrel.out')
        self.err_path = os.path.join(self.work, 'vorrel.err')

    # --- environment -----------------------------------------------------
    def fakes(self):
        def fake(name, body):
            path = os.path.join(self.bin, name)
            with open(path, 'w') as f:
                f.write('#!/bin/sh\n' + body)
            os.chmod(path, 0o755)
        r = self.records
        fake('xdg-open', 'printf "%%s\\n" "$*" >> "%s/xdg-open"\n' % r)
        fake('VBoxManage', 'printf "%%s\\n" "$*" >> "%s/VBoxManage"\n'
             '[ "$1" = -v ] && printf "7.0.12r159484\\n"\nexit 0\n' % r)
        # The fake VirtualBox runs until killed, as the real one does while
        # its window is open; its home and pid are recorded.
        fake('VirtualBox', 'printf "%%s %%s\\n" "$$" "$VBOX_USER_HOME" >> "%s/VirtualBox"\n'
             'exec sleep 100000\n' % r)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith(('LC_', 'XDG_', 'DBUS_SESSION')) or k in ('LANG', 'LANGUAGE', 'HOME',
                                                                                 'DISPLAY', 'PATH'))}
        env['HOME'] = self.home
        env['PATH'] = self.bin + ':/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
        if self.display:
            env['DISPLAY'] = self.display
        env.update(extra)
        return env

    def program(self, rel):
        return os.path.join(self.build, 'tools', rel, rel)

    def spawn(self, name, argv, out=None, **kw):
        f = open(out or os.path.join(self.work, name + '.out'), 'wb')
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT if out is None else kw.pop('stderr', None),
                             stdin=subprocess.DEVNULL, close_fds=True, **kw)
        f.close()
        self.procs.append((name, p))
        return p

    def stop(self, p, sig=signal.SIGTERM, guard=30):
        if p.poll() is None:
            try:
                p.send_signal(sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(guard)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    # --- the screen ---------------------------------------------------------
    def start_screen(self):
        # The X server's lock files in /tmp are shared with every other test
        # while the pids in them are this namespace's: a display number is
        # taken only when no lock of it exists, reserved by a file of our own,
        # and far above the numbers other tests' servers count up from.
        number = None
        for n in range(600 + os.getpid() % 300, 1000):
            if os.path.exists('/tmp/.X%d-lock' % n) or os.path.exists('/tmp/.X11-unix/X%d' % n):
                continue
            try:
                os.close(os.open('/tmp/.vorrel-e2e-display-%d' % n, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
            except FileExistsError:
                continue
            number = n
            self.reserved = '/tmp/.vorrel-e2e-display-%d' % n
            break
        if number is None:
            raise Failure('no free display number')
        r, w = os.pipe()
        xvfb = self.spawn('Xvfb', ['Xvfb', ':%d' % number, '-displayfd', str(w), '-nolisten', 'tcp', '-screen', '0',
                                   '1024x768x24', '-nocursor'], pass_fds=(w,))
        os.close(w)
        got = b''
        end = time.monotonic() + GUARD
        while not got.endswith(b'\n'):
            left = end - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                raise Failure('Xvfb gave no display')
            chunk = os.read(r, 64)
            if not chunk:
                raise Failure('Xvfb ended: ' + read(os.path.join(self.work, 'Xvfb.out')))
            got += chunk
        os.close(r)
        self.display = ':' + got.decode().strip()
        # A keyboard that has the password's "ä" on a key of its own: for a
        # character missing from the map xdotool rebinds a spare key while it
        # types, and a loaded program may read the key after it was unbound.
        subprocess.run(['setxkbmap', '-layout', 'de'], env=self.env(), check=True, capture_output=True,
                       timeout=GUARD)
        self.spawn('trayer', ['trayer', '--edge', 'top', '--align', 'right', '--SetDockType', 'true',
                              '--widthtype', 'request', '--height', '28', '--transparent', 'false',
                              '--tint', '0xffffff'], env=self.env())
        wait_for(lambda: self.xdo('search', '--onlyvisible', '--class', 'trayer', check=False).strip(),
                 "trayer's panel", detail=self.detail)
        return xvfb

    def xdo(self, *args, check=True, typing=False):
        # xdotool reads typed text as UTF-8 only in a UTF-8 locale; the
        # program under test itself runs without LANG.
        env = self.env(LC_ALL='C.UTF-8') if typing else self.env()
        r = subprocess.run(['xdotool'] + list(args), env=env, capture_output=True, text=True, timeout=GUARD)
        if check and r.returncode != 0:
            raise Failure('xdotool %s: %s' % (' '.join(args), r.stderr))
        return r.stdout

    def shot(self, label, window='root'):
        """The whole screen (or one window) into the artefact folder."""
        self.step_no += 1
        path = os.path.join(self.art, '%02d-%s.png' % (self.step_no, label))
        print('%6.1f s  %s' % (time.monotonic() - self.started, os.path.basename(path)), flush=True)
        subprocess.run(['import', '-window', window, path], env=self.env(), capture_output=True, timeout=GUARD,
                       check=True)
        return path

    def ocr(self, png):
        """Words of a screenshot thresholded at 75 % (grey lines turn black),
        enlarged for the reader; [(word, x, y)] in screen pixels."""
        scale = 3
        big = png[:-4] + '-ocr.png'
        subprocess.run(['convert', png, '-colorspace', 'Gray', '-threshold', '75%', '-resize',
                        '%d%%' % (scale * 100), big], check=True, timeout=GUARD)
        r = subprocess.run(['tesseract', big, '-', '--psm', '11', 'tsv'], capture_output=True, text=True,
                           env=dict(self.env(), OMP_THREAD_LIMIT='1'), timeout=GUARD)
        os.unlink(big)
        words = []
        for line in r.stdout.splitlines()[1:]:
            f = line.split('\t')
            if len(f) == 12 and f[11].strip():
                x, y, w, h = (int(v) for v in f[6:10])
                words.append((f[11].strip(), (x + w // 2) // scale, (y + h // 2) // scale))
        return words

    @staticmethod
    def has_words(words, wanted):
        """Every word of `wanted` read somewhere, allowing a small misreading:
        a letter in five may differ, or one word may hold the other."""
        def near(a, b):
            if a == b or (len(b) >= 3 and b in a) or (len(a) >= 4 and a in b):
                return True
            if abs(len(a) - len(b)) > max(1, len(b) // 5):
                return False
            prev = list(range(len(b) + 1))
            for i, ca in enumerate(a, 1):
                cur = [i]
                for j, cb in enumerate(b, 1):
                    cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
                prev = cur
            return prev[-1] <= max(1, len(b) // 5)
        seen = [w.lower().strip('.,:;!()\'"') for w, _, _ in words]
        return all(any(near(s, want.lower()) for s in seen) for want in wanted)

    # --- the program --------------------------------------------------------
    def start_vorrel(self, args=()):
        self.vorrel = self.spawn('vorrel', [self.program('vorrel')] + list(args), out=self.out_path,
                                 stderr=open(self.err_path, 'ab'), env=self.env())
        return self.vorrel

    def out(self):
        return read(self.out_path)

    def log(self):
        return read(os.path.join(self.data, 'debug.log'))

    def detail(self):
        return '--- vorrel out\n%s--- vorrel err\n%s--- trayer\n%s--- debug.log (end)\n%s' % (
            self.out()[-3000:], read(self.err_path)[-2000:], read(os.path.join(self.work, 'trayer.out'))[-1000:],
            self.log()[-4000:])

    def wait_out(self, line, guard=GUARD):
        return wait_for(lambda: ('\n' + self.out()).find('\n' + line) >= 0 or self.vorrel.poll() is not None,
                        'vorrel to print ' + repr(line), guard, self.detail) and self.expect_out(line)

    def expect_out(self, line):
        if ('\n' + self.out()).find('\n' + line) < 0:
            raise Failure('vorrel never printed %r\n%s' % (line, self.detail()))
        return True

    def wait_log(self, text, guard=GUARD):
        wait_for(lambda: text in self.log() or self.vorrel.poll() is not None, 'debug.log: ' + repr(text), guard,
                 self.detail)
        if text not in self.log():
            raise Failure('debug.log lacks %r\n%s' % (text, self.detail()))

    def out_value(self, key):
        for line in self.out().splitlines():
            if line.startswith(key + ' '):
                return line[len(key) + 1:]
        return None

    def icon(self):
        """The program's own small window in trayer's panel: (x, y, w, h)."""
        def find():
            for wid in self.xdo('search', '--onlyvisible', '--class', 'vorrel', check=False).split():
                g = dict(kv.split('=', 1) for kv in
                         self.xdo('getwindowgeometry', '--shell', wid, check=False).split())
                if g and 0 < int(g['WIDTH']) <= 64 and 0 < int(g['HEIGHT']) <= 64:
                    return int(g['X']), int(g['Y']), int(g['WIDTH']), int(g['HEIGHT'])
            return None
        return wait_for(find, "the program's icon in the tray", detail=self.detail)

    def menu(self, label, wanted):
        """Opens the menu with a left click on the icon and waits until the
        screen reads most of `wanted`; returns the words read."""
        x, y, w, h = self.icon()
        self.xdo('mousemove', str(x + w // 2), str(y + h // 2), 'click', '1')
        words = []

        def reads():
            nonlocal words
            words = self.ocr(self.shot(label))
            return self.has_words(words, wanted)
        wait_for(reads, 'the menu to read %s' % wanted,
                 detail=lambda: 'read: %s\n%s' % (' '.join(w for w, _, _ in words), self.detail()))
        return words

    def close_menu(self):
        self.xdo('key', 'Escape')

    def screen_reads(self, label, wanted):
        """Waits until a screenshot reads every word of `wanted`; its words."""
        words = []

        def reads():
            nonlocal words
            words = self.ocr(self.shot(label))
            return self.has_words(words, wanted)
        wait_for(reads, 'the screen to read %s' % wanted,
                 detail=lambda: 'read: %s\n%s' % (' '.join(w for w, _, _ in words), self.detail()))
        return words

    def click_word(self, words, word):
        # The word itself first ("No" is not "Now"), then a word holding it.
        for exact in (True, False):
            for w, x, y in words:
                seen = w.lower().strip('.,:;!()')
                if seen == word.lower() if exact else word.lower() in seen:
                    self.xdo('mousemove', str(x), str(y), 'click', '1')
                    return
        raise Failure('no %r on the screen: %s' % (word, ' '.join(w for w, _, _ in words)))

    def window(self, name_regex):
        def find():
            ids = self.xdo('search', '--onlyvisible', '--name', name_regex, check=False).split()
            return ids[0] if ids else None
        return wait_for(find, 'a window named ' + name_regex, detail=self.detail)

    def gone(self, name_regex):
        wait_for(lambda: not self.xdo('search', '--onlyvisible', '--name', name_regex, check=False).strip(),
                 'the window %s to close' % name_regex, detail=self.detail)

    # Keys go through the XTEST extension to the focused window (events sent
    # to a window directly are marked as sent and ignored by the toolkit);
    # without a window manager windowfocus gives the focus.
    def gone_id(self, wid):
        wait_for(lambda: wid not in self.xdo('search', '--onlyvisible', '--class', 'vorrel', check=False).split(),
                 'window %s to close' % wid, detail=self.detail)

    def type_password(self, wid, path=None):
        self.xdo('windowfocus', '--sync', wid)
        self.xdo('type', '--delay', '20', '--file', path or self.typed, typing=True)

    def key(self, wid, *keys):
        self.xdo('windowfocus', '--sync', wid)
        self.xdo('key', *keys)

    # --- the device -------------------------------------------------------
    def repotool(self, *args):
        r = subprocess.run([self.program('repotool')] + list(args), capture_output=True, timeout=300)
        if r.returncode != 0:
            raise Failure('repotool %s: %s' % (' '.join(args), r.stderr.decode(errors='replace')))
        return r.stdout

    def make_device(self, name, files):
        """A device repository holding `files` ({path: bytes}); folders made
        as needed."""
        repo = os.path.join(self.work, name)
        self.repotool('init', repo, '--password-file', self.pwfile)
        made = set()
        src = os.path.join(self.work, 'put')
        for path in sorted(files):
            parts = path.strip('/').split('/')[:-1]
            for i in range(1, len(parts) + 1):
                d = '/' + '/'.join(parts[:i])
                if d not in made:
                    self.repotool('mkdir', repo, d, '--password-file', self.pwfile)
                    made.add(d)
            with open(src, 'wb') as f:
                f.write(files[path])
            self.repotool('put', repo, path, src, '--password-file', self.pwfile)
            os.unlink(src)
        return repo

    def device(self, name, repo, account, guid, extra=(), port=32896):
        out = os.path.join(self.work, name + '.out')
        argv = [self.program('devicesim'), 'session', repo, '127.0.0.1:%d' % port, '--from', '127.0.0.2',
                '--account', account, '--guid', guid, '--device', 'phone', '--password-file', self.pwfile,
                '--computer-id', self.out_value('id')] + list(extra)
        return self.spawn(name, argv), out

    def call(self, *args, port=32896):
        r = subprocess.run([self.program('devicesim'), 'call', '127.0.0.1:%d' % port, '--from', '127.0.0.2']
                           + list(args), capture_output=True, text=True, timeout=GUARD)
        return r.stdout

    # --- the end ------------------------------------------------------------
    def mounts_below(self):
        return [line.split(' ')[1] for line in read('/proc/mounts').splitlines()
                if ' ' in line and line.split(' ')[1].startswith(self.work + '/')]

    def close(self):
        # The program's log and every process's output beside the screenshots
        # (no password is ever in them).
        for src in [os.path.join(self.data, 'debug.log')] + [
                os.path.join(self.work, n) for n in sorted(os.listdir(self.work)) if n.endswith('.out')]:
            if os.path.isfile(src):
                shutil.copy(src, os.path.join(self.art, os.path.basename(src) + '.txt'))
        for name, p in reversed(self.procs):
            self.stop(p, signal.SIGTERM if name != 'vorrel' else signal.SIGKILL, guard=30)
        for m in sorted(self.mounts_below(), reverse=True):
            subprocess.run(['umount', '-l', m], capture_output=True)
        for line in read(os.path.join(self.records, 'VirtualBox')).splitlines():
            try:
                os.kill(int(line.split(' ')[0]), signal.SIGKILL)
            except (ValueError, OSError):
                pass
        subprocess.run(['umount', '-l', self.work], capture_output=True)
        if self.reserved:
            os.unlink(self.reserved)
        shutil.rmtree(self.work, ignore_errors=True)


def check(cond, what, desk=None):
    if not cond:
        raise Failure(what + ('\n' + desk.detail() if desk else ''))


# --- the steps ---------------------------------------------------------------

def first_start(d):
    """Step 1: the program's first start in a fresh HOME."""
    d.start_screen()
    d.shot('screen-with-tray')
    d.start_vorrel()
    d.wait_out('advertised 32896')
    d.expect_out('port 32896')
    cid = d.out_value('id')
    with socket.create_connection(('127.0.0.1', 32896), timeout=GUARD):
        pass
    browse = wait_for(lambda: [l for l in subprocess.run(
        ['avahi-browse', '-rpt', '_kvrl._tcp'], capture_output=True, text=True, timeout=GUARD).stdout.splitlines()
        if l.startswith('=') and ';32896;' in l], 'avahi-browse to list the service', detail=d.detail)
    check(any('"id=%s"' % cid in l for l in browse), 'advertised id: %s, want %s' % (browse, cid))
    settings = read(os.path.join(d.data, 'settings.cfg'))
    for line in ('2 true', '4 false', '5 ' + cid):
        check(line in settings.splitlines(), 'settings.cfg lacks %r: %r' % (line, settings))
    check(os.path.isfile(os.path.join(d.home, '.config', 'autostart', 'org.vorrel.Vorrel.desktop')),
          'no autostart entry', d)
    wait_for(lambda: 'dest=vrlhelpwelcome' in read(os.path.join(d.records, 'xdg-open')), 'the welcome page')
    d.shot('first-start')
    d.menu('menu-not-connected', ['Vorrel', 'not', 'connected', 'Quit'])
    d.close_menu()
    return cid


def story_files():
    mib = 1 << 20
    big = os.urandom(mib) * 100  # 100 MiB, cheap to make, every chunk alike
    return {
        '/Virtualbox/VirtualBox.xml': b'<?xml version="1.0"?>\n<VirtualBox/>\n',
        '/Virtualbox/Machines/office/office.vbox': b'<?xml version="1.0"?>\n<Machine name="office"/>\n',
        '/Virtualbox/Machines/office/Snapshots/saved.sav': os.urandom(300000),
        '/Documents/report.txt': 'Bericht f\u00fcr work\n'.encode(),
        '/big.bin': big[:-12345] + os.urandom(12345),
    }


def login(d, account='work', device='phone', password_file=None):
    """The login window for `account`: reads "Connect to DEVICE", takes the
    password from a file and Return."""
    wid = d.window('^Login$')
    words = d.ocr(d.shot('login-window'))
    wanted = ['Connect', 'to'] + ([device] if device else [])
    check(d.has_words(words, wanted), 'login window reads: %s' % [w for w, _, _ in words], d)
    d.type_password(wid, password_file)
    d.key(wid, 'Return')
    return wid


def login_until_mounted(d, start_device, mount, device='phone', tries=3):
    """Starts a device (start_device(attempt) gives (process, output path))
    and types the password into the login window until the volume is
    mounted. A keystroke an overloaded X server loses makes a wrong password,
    which the program rightly refuses; the device then connects again, as a
    person would try again. Anything else ends the test."""
    mounted_line = 'mounted work ' + mount
    wrong_line = 'login work wrong-password'
    for attempt in range(tries):
        out = d.out()
        seen_mounted, seen_wrong = out.count(mounted_line), out.count(wrong_line)
        dev = start_device(attempt)
        login(d, device=device)
        wait_for(lambda: d.out().count(mounted_line) > seen_mounted or d.out().count(wrong_line) > seen_wrong
                 or d.vorrel.poll() is not None, 'the login to end', 120, d.detail)
        if d.out().count(mounted_line) > seen_mounted:
            return dev
        if d.vorrel.poll() is not None:
            break
        d.stop(dev[0])
    raise Failure('no login mounted the volume in %d tries\n%s' % (tries, d.detail()))


def compare_all(d, files, mount, when):
    for path in files:
        r = subprocess.run(['cmp', os.path.join(d.work, 'expect' + path.replace('/', '_')), mount + path],
                           capture_output=True, text=True, timeout=300)
        check(r.returncode == 0, '%s differs %s: %s' % (path, when, r.stdout + r.stderr), d)


def session_work(d, files):
    """Steps 2-3 as far as the program goes today: a new account "work"
    logs in through the window and its files read back."""
    for path, data in files.items():
        with open(os.path.join(d.work, 'expect' + path.replace('/', '_')), 'wb') as f:
            f.write(data)
    repo = d.make_device('device-work', files)
    mount = os.path.join(d.data, 'work')
    # The background transfer stalls a while: the first reads are on demand.
    dev, dev_out = login_until_mounted(
        d, lambda a: d.device('device-work' + ('-%d' % a if a else ''), repo, 'work', GUID_WORK,
                              ['--conn', '2', '--stall-after', '3,4']), mount)
    check(mounted(mount), 'not in /proc/mounts: ' + mount, d)
    d.shot('mounted')
    compare_all(d, files, mount, 'while the transfer runs')
    d.menu('menu-hello', ['Hello', 'work'])
    d.close_menu()
    wait_for(lambda: 'complete 0' in read(dev_out), 'the device to hear complete 0', 180,
             lambda: read(dev_out) + d.detail())
    check(dev.wait(GUARD) == 0, 'devicesim session: ' + read(dev_out), d)
    d.wait_out('transfer work ok', guard=120)
    compare_all(d, files, mount, 'after the transfer')
    check('work %s 1' % GUID_WORK in read(os.path.join(d.data, 'usr.cfg')).splitlines(),
          'usr.cfg: ' + read(os.path.join(d.data, 'usr.cfg')), d)
    d.menu('menu-up-to-date', ['Hello', 'work', 'All', 'are', 'date'])
    d.close_menu()
    return repo, mount


def quit_from_menu(d):
    words = d.menu('menu-before-quit', ['Quit', 'Vorrel', 'About'])
    d.click_word(words, 'Quit')
    try:
        status = d.vorrel.wait(GUARD)
    except subprocess.TimeoutExpired:
        raise Failure('vorrel did not end after Quit\n' + d.detail())
    d.shot('after-quit')
    check(status == 0, 'exit status %s' % status, d)
    log = d.log()
    check('GuiApp::OnQuit - terminating' in log, 'no quit line in the log', d)
    # Only the session's shut-down follows the quit line.
    tail = log[log.rfind('GuiApp::OnQuit - terminating'):]
    check('ERROR' not in tail, 'errors after the quit: ' + tail[-2000:], d)
    check(not d.xdo('search', '--class', 'vorrel', check=False).strip(), "the icon's window stays")


# --- the tests ---------------------------------------------------------------

def ended(pid):
    """True once `pid` is gone or a zombie its parent has not reaped yet."""
    stat = read('/proc/%d/stat' % pid)
    return not stat or stat[stat.rfind(')') + 2] == 'Z'


def end_virtualbox(d):
    """Ends every fake VirtualBox the program started, as a person closes it."""
    records = os.path.join(d.records, 'VirtualBox')
    wait_for(lambda: read(records).endswith('\n'), 'the fake VirtualBox to start')
    for line in read(records).splitlines():
        try:
            pid = int(line.split(' ')[0])
            os.kill(pid, signal.SIGKILL)
        except (ValueError, OSError):
            continue
        wait_for(lambda: ended(pid), 'the fake VirtualBox %d to end' % pid)


def test_story_heavy(d):
    """Steps 1-3 and Quit; steps 4 and 5 follow in tests of their own."""
    first_start(d)
    files = story_files()
    _, mount = session_work(d, files)
    # A new account's VirtualBox was launched at the mount; it is closed
    # before Quit, else Quit asks first.
    end_virtualbox(d)
    quit_from_menu(d)
    check(not mounted(mount), 'still mounted after Quit: ' + mount, d)


def test_launch_at_mount(d):
    pending('placeholders and VirtualBox launch at mount in the desktop program')
    first_start(d)
    files = story_files()
    _, mount = session_work(d, files)
    home = os.path.join(mount, 'Virtualbox')
    wait_for(lambda: home in read(os.path.join(d.records, 'VirtualBox')), 'the fake VirtualBox to start')
    check('-v' in read(os.path.join(d.records, 'VBoxManage')).split(), 'VBoxManage -v never ran', d)
    check(read(os.path.join(home, 'VBoxVersion.vrl')) == '7.0.12\n159484', 'VBoxVersion.vrl', d)
    check(mount in read(os.path.join(mount, 'Virtualbox', 'Machines', 'office', 'office.vbox')),
          '.vbox does not name the mount', d)
    wait_for(lambda: mount in read(os.path.join(d.records, 'xdg-open')), 'the mount folder opened')


def test_sync_back_while_virtualbox_runs(d):
    pending('the session thread asking "VirtualBox is still running" through a window')
    first_start(d)
    files = story_files()
    repo, mount = session_work(d, files)
    with open(os.path.join(mount, 'written.bin'), 'wb') as f:
        f.write(os.urandom(10 << 20))
    back = [d.program('devicesim'), 'sync-back', repo, '127.0.0.1:32896', '--from', '127.0.0.2', '--account',
            'work', '--guid', GUID_WORK, '--device', 'phone', '--password-file', d.pwfile]
    p = subprocess.Popen(back, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wid = d.window('VirtualBox is still running')
    d.shot('question-virtualbox-runs')
    d.key(wid, 'n')
    p.wait(GUARD)
    check(mounted(mount), 'the session ended after No', d)


def question(d):
    """The untitled yes/no window, known by its 420x180 size."""
    def find():
        for wid in d.xdo('search', '--onlyvisible', '--class', 'vorrel', check=False).split():
            g = dict(kv.split('=', 1) for kv in d.xdo('getwindowgeometry', '--shell', wid, check=False).split())
            if g and g['WIDTH'] == '420' and g['HEIGHT'] == '180':
                return wid
        return None
    return wait_for(find, 'the yes/no window', detail=d.detail)


def answer(d, wid, button, label):
    """Clicks `button` ("Yes" or "No") of the question window `wid`."""
    d.xdo('windowfocus', '--sync', wid)
    d.click_word(d.screen_reads(label, [button]), button)


def test_second_account_logout(d):
    pending('menu Logout and its "Confirm" question')
    first_start(d)
    session_work(d, {'/a.txt': b'work\n'})
    home = d.make_device('device-home', {'/h.txt': b'home\n'})
    d.device('device-home', home, 'home', GUID_HOME)
    answer(d, question(d), 'Yes', 'question-login-home')
    login(d, 'home')
    mount = os.path.join(d.data, 'home')
    d.wait_out('mounted home ' + mount, guard=120)
    words = d.menu('menu-logout', ['Hello', 'home', 'Logout'])
    d.click_word(words, 'Logout')
    answer(d, question(d), 'Yes', 'question-confirm-logout')
    d.wait_out('unmounted home', guard=120)
    check(not mounted(mount), 'still mounted after Logout', d)
    check(not any(l.startswith('7 ') for l in read(os.path.join(d.data, 'settings.cfg')).splitlines()),
          'preference 7 kept after Logout', d)
    quit_from_menu(d)


def test_six_wrong_passwords(d):
    pending('the login window kept after a wrong password')
    first_start(d)
    repo = d.make_device('device-work', {'/a.txt': b'a\n'})
    dev, dev_out = d.device('device-wrong6', repo, 'work', GUID_WORK)
    wrong = os.path.join(d.work, 'wrong')
    write_private(wrong, 'falsch-\u00e4')
    for attempt in range(6):
        wid = d.window('^Login$')
        d.type_password(wid, wrong)
        d.key(wid, 'Return')
        if attempt < 5:
            wait_for(lambda: d.log().count('notice: : Incorrect password') == attempt + 1,
                     'message 10 number %d' % (attempt + 1), detail=d.detail)
            notice = d.window('^Vorrel$')
            d.shot('message-10-%d' % (attempt + 1))
            d.key(notice, 'Return')
    d.wait_log('notice: : You\'ve provided incorrect passwords for too many times!')
    d.shot('message-11')
    check(d.log().count('notice: : Incorrect password') == 5, 'message 10 not five times', d)
    wait_for(lambda: 'outcome 4294967295' in read(dev_out), 'the device to hear -1', detail=lambda: read(dev_out))
    check(d.stop(dev) == 1, 'devicesim: ' + read(dev_out))


def test_second_request_during_session(d):
    pending('the "Login account" question from the session thread')
    first_start(d)
    files = {'/a.txt': b'work\n'}
    _, mount = session_work(d, files)
    home = d.make_device('device-home', {'/h.txt': b'home\n'})
    dev, dev_out = d.device('device-home', home, 'home', GUID_HOME)
    answer(d, question(d), 'No', 'question-login-account')
    d.wait_out('login home refused')
    wait_for(lambda: 'outcome 4294967295' in read(dev_out), 'the device to hear its refusal')
    check(mounted(mount), 'the session ended', d)
    compare_all(d, files, mount, 'after the refused request')
    d.stop(dev)
    quit_from_menu(d)


def test_quit_with_file_open(d):
    pending('the open-files question on Quit')
    first_start(d)
    files = {'/a.txt': b'work\n'}
    _, mount = session_work(d, files)
    with open(os.path.join(mount, 'a.txt'), 'rb'):
        words = d.menu('menu-quit-with-file-open', ['Quit', 'Vorrel'])
        d.click_word(words, 'Quit')
        answer(d, question(d), 'No', 'question-open-files')
        check(d.vorrel.poll() is None, 'the program ended after No', d)
        check(mounted(mount), 'the session ended after No', d)
    quit_from_menu(d)


def test_restart_with_active_account(d):
    first_start(d)
    session_work(d, {'/a.txt': b'work\n'})
    settings = os.path.join(d.data, 'settings.cfg')
    d.vorrel.send_signal(signal.SIGTERM)
    check(d.vorrel.wait(GUARD) == 0, 'exit status', d)
    lines = [l for l in read(settings).splitlines() if not l.startswith('7 ')] + ['7 work']
    with open(settings, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    d.start_vorrel()
    login(d, device='computer')  # "Connect to (this computer)"
    d.wait_out('mounted work ' + os.path.join(d.data, 'work'), guard=120)
    quit_from_menu(d)


def test_quit_during_transfer(d):
    """Quit while the transfer runs asks first; No keeps the program and the
    session (the transfer then completes); a stop signal still ends it."""
    first_start(d)
    files = {'/a.txt': b'work\n', '/b.bin': os.urandom(3 << 20)}
    repo = d.make_device('device-work', files)
    # The background transfer pauses 45 s after its third reply (below the
    # computer's 61 s silence limit): long enough to be asked, never failed.
    dev, dev_out = d.device('device-stall', repo, 'work', GUID_WORK, ['--conn', '2', '--stall-after', '3,45'])
    login(d)
    mount = os.path.join(d.data, 'work')
    d.wait_out('mounted work ' + mount, guard=120)
    words = d.menu('menu-synchronizing', ['Hello', 'work', 'Synchronizing'])
    d.click_word(words, 'Quit')
    words = d.screen_reads('question-quit-while-syncing', ['Files', 'synchronizing', 'sure', 'quit', 'Yes', 'No'])
    d.click_word(words, 'No')
    wait_for(lambda: not d.has_words(d.ocr(d.shot('after-no')), ['sure', 'quit']), 'the question to close',
             detail=d.detail)
    check(d.vorrel.poll() is None, 'the program ended after No', d)
    check(mounted(mount), 'the session ended after No', d)
    check('GuiApp::OnQuit - terminating' not in d.log(), 'quit logged after No', d)
    compare_all_bytes(d, files, mount)
    check(d.stop(d.vorrel) == 0, 'exit status after SIGTERM', d)
    check(not mounted(mount), 'still mounted', d)
    d.stop(dev)


def compare_all_bytes(d, files, mount):
    for path, data in files.items():
        with open(mount + path, 'rb') as f:
            check(f.read() == data, path + ' differs', d)


def test_cancel_first_login(d):
    """Cancel on a new account's first login leaves no account and no folder;
    the device hears its refusal and waits on until it is ended."""
    first_start(d)
    repo = d.make_device('device-work', {'/a.txt': b'a\n'})
    before = sorted(os.listdir(d.data))
    dev, dev_out = d.device('device-cancel', repo, 'work', GUID_WORK)
    d.window('^Login$')
    d.click_word(d.ocr(d.shot('login-to-cancel')), 'Cancel')
    d.gone('^Login$')
    d.wait_out('login work cancelled')
    wait_for(lambda: 'outcome 4294967295' in read(dev_out), 'the device to hear its refusal',
             detail=lambda: read(dev_out))
    d.shot('after-cancel')
    check('work' not in read(os.path.join(d.data, 'usr.cfg')), 'usr.cfg: ' + read(os.path.join(d.data, 'usr.cfg')))
    check(not os.path.exists(os.path.join(d.data, 'Vorrel', GUID_WORK)), 'a repository folder was left')
    check(sorted(os.listdir(d.data)) == before, 'data folder changed: %s -> %s' % (before, os.listdir(d.data)))
    # The device did not end by itself after the refusal.
    check(dev.poll() is None, 'devicesim ended after the refusal: ' + read(dev_out))
    check(d.stop(dev) == 1, 'devicesim stopped: ' + read(dev_out))
    quit_from_menu(d)


def test_wrong_password_notice(d):
    """A wrong password: message 10, the device hears -1 and waits on."""
    first_start(d)
    repo = d.make_device('device-work', {'/a.txt': b'a\n'})
    dev, dev_out = d.device('device-wrong', repo, 'work', GUID_WORK)
    wrong = os.path.join(d.work, 'wrong')
    write_private(wrong, 'falsch-\u00e4')
    login(d, password_file=wrong)
    d.wait_out('login work wrong-password')
    d.wait_log('notice: : Incorrect password')
    d.window('^Vorrel$')
    d.shot('message-10')
    wait_for(lambda: 'outcome 4294967295' in read(dev_out), 'the device to hear -1', detail=lambda: read(dev_out))
    check(dev.poll() is None, 'devicesim ended after the refusal: ' + read(dev_out))
    check(d.stop(dev) == 1, 'devicesim stopped: ' + read(dev_out))
    check('work' not in read(os.path.join(d.data, 'usr.cfg')), 'usr.cfg names work')


def test_without_avahi(d):
    """No avahi-daemon: message 21; its OK ends the program with 255."""
    d.start_screen()
    d.start_vorrel()
    d.wait_log('notice: Vorrel: Zero-conf service is not running: ')
    wid = d.window('^Vorrel: Zero-conf service is not running$')
    d.shot('message-21')
    check('advertised' not in d.out(), 'advertised without avahi', d)
    d.key(wid, 'Return')
    try:
        status = d.vorrel.wait(GUARD)
    except subprocess.TimeoutExpired:
        raise Failure('vorrel did not end after the notice\n' + d.detail())
    check(status == 255, 'exit status %s' % status, d)


def test_taken_port(d):
    """Port 32896 taken: 32897 listens and is advertised."""
    s = socket.socket()
    s.bind(('0.0.0.0', 32896))
    s.listen(1)
    try:
        d.start_screen()
        d.start_vorrel()
        d.wait_out('advertised 32897')
        wait_for(lambda: any(';32897;' in l for l in subprocess.run(
            ['avahi-browse', '-rpt', '_kvrl._tcp'], capture_output=True, text=True,
            timeout=GUARD).stdout.splitlines() if l.startswith('=')), 'avahi-browse to list 32897')
        d.shot('taken-port')
    finally:
        s.close()
    check(d.stop(d.vorrel) == 0, 'SIGTERM exit status', d)


def test_malformed_guids(d):
    """A connect with GUID "" or "../x" is refused; nothing changes."""
    first_start(d)

    def tree():
        out = []
        for root, dirs, names in os.walk(d.data):
            for n in dirs + names:
                p = os.path.join(root, n)
                if n not in ('debug.log', 'debug.log.old'):
                    out.append((p, os.path.getsize(p) if os.path.isfile(p) else -1))
        return sorted(out)
    before = tree()
    for guid in ('', '../x'):
        got = d.call('--account', 'work', '--guid', guid, '--device', 'phone', 'connect')
        check(got == '81 87\n', 'connect with guid %r: %r' % (guid, got), d)
    check('request' not in d.out(), 'a request was made', d)
    check(tree() == before, 'the data folder changed', d)
    check(d.xdo('search', '--onlyvisible', '--name', '^Login$', check=False).strip() == '', 'a login window opened')
    d.shot('after-malformed')
    check(d.stop(d.vorrel) == 0, 'SIGTERM exit status', d)


def test_stop_signals_while_mounted_heavy(d):
    """SIGTERM, SIGINT, SIGHUP while mounted (the last two with a file held
    open on the volume): exit 0 within 20 s, nothing mounted, nothing left
    holding /dev/fuse."""
    d.start_screen()
    files = {'/a.txt': b'hello\n', '/d/b.bin': os.urandom(1 << 20)}
    repo = None
    for n, (sig, logged, hold) in enumerate([(signal.SIGTERM, 15, False), (signal.SIGINT, 15, True),
                                             (signal.SIGHUP, 1, True)]):
        d.start_vorrel()
        d.wait_out('advertised 32896')
        if repo is None:
            repo = d.make_device('device-sig', files)
        mount = os.path.join(d.data, 'work')
        # Known account: the window names the device only on the first login
        # today (later ones read "(this computer)").
        dev, dev_out = login_until_mounted(
            d, lambda a: d.device('device-sig%d%s' % (n, '-%d' % a if a else ''), repo, 'work', GUID_WORK), mount,
            device='phone' if n == 0 else None)
        held = open(os.path.join(mount, 'a.txt'), 'rb') if hold else None
        d.shot('mounted-before-signal-%d' % sig)
        start = time.monotonic()
        d.vorrel.send_signal(sig)
        try:
            status = d.vorrel.wait(GUARD)
        except subprocess.TimeoutExpired:
            raise Failure('no exit after signal %d\n%s' % (sig, d.detail()))
        took = time.monotonic() - start
        if held:
            try:
                held.close()
            except OSError:
                pass  # the volume under it is gone
        check(status == 0, 'signal %d: exit status %s' % (sig, status), d)
        check(took < 20, 'signal %d: took %.1f s' % (sig, took), d)
        check('Terminating application from OnExitHandler(%d)' % logged in d.log(), 'no exit line', d)
        check(not mounted(mount), 'still mounted after signal %d' % sig, d)
        holders = subprocess.run(['fuser', '/dev/fuse'], capture_output=True, text=True).stdout.strip()
        check(holders == '', 'still holding /dev/fuse: ' + holders, d)
        d.stop(dev)
        d.procs = [(name, p) for name, p in d.procs if p.poll() is None]
        os.rename(d.out_path, d.out_path + '.%d' % n)


def connected_to(port):
    """An established TCP connection to 127.0.0.2:`port` (the device's
    server) in this namespace."""
    want = '0200007F:%04X' % port
    for line in read('/proc/net/tcp').splitlines()[1:]:
        f = line.split()
        if len(f) > 3 and f[2] == want and f[3] == '01':
            return True
    return False


def test_stop_signal_during_device_check(d):
    """SIGTERM while the password is checked against a device that never
    says it is ready: exit 0 within 20 s, nothing mounted, nothing left."""
    pending('the device check cut short by the program\'s end (today the session does not end within the '
            'program\'s 20 s and it exits without it, "the session did not end within 20 s")')
    d.start_screen()
    d.start_vorrel()
    d.wait_out('advertised 32896')
    repo = d.make_device('device-pending', {'/a.txt': b'a\n'})
    dev, dev_out = d.device('device-pending', repo, 'work', GUID_WORK, ['--ready-pending'])
    serving = int(wait_for(lambda: read(dev_out).startswith('serving ') and read(dev_out).split()[1],
                           'the device to serve'))
    login(d)
    wait_for(lambda: connected_to(serving), 'the computer to reach the device for its check', detail=d.detail)
    d.shot('device-check-pending')
    start = time.monotonic()
    d.vorrel.send_signal(signal.SIGTERM)
    try:
        status = d.vorrel.wait(GUARD)
    except subprocess.TimeoutExpired:
        raise Failure('no exit within %d s during the device check\n%s' % (GUARD, d.detail()))
    took = time.monotonic() - start
    check(status == 0, 'exit status %s' % status, d)
    check(took < 20, 'took %.1f s' % took, d)
    check('Terminating application from OnExitHandler(15)' in d.log(), 'no exit line', d)
    check(not mounted(os.path.join(d.data, 'work')), 'mounted', d)
    check(subprocess.run(['fuser', '/dev/fuse'], capture_output=True, text=True).stdout.strip() == '',
          'a process holds /dev/fuse', d)


def test_login_escape_cancels(d):
    pending('Escape typed into the login window (no Cancel-id button there, so the toolkit ignores it)')
    d.start_screen()
    d.start_vorrel()
    d.wait_out('advertised 32896')
    repo = d.make_device('device-escape', {'/a.txt': b'a\n'})
    d.device('device-escape', repo, 'work', GUID_WORK)
    wid = d.window('^Login$')
    d.key(wid, 'Escape')
    d.gone('^Login$')
    d.wait_out('login work cancelled')


TESTS = {
    'StoryHeavy': test_story_heavy,
    'LaunchAtMountHeavy': test_launch_at_mount,
    'SyncBackWhileVirtualBoxRunsHeavy': test_sync_back_while_virtualbox_runs,
    'SecondAccountLogout': test_second_account_logout,
    'SixWrongPasswords': test_six_wrong_passwords,
    'SecondRequestDuringSession': test_second_request_during_session,
    'QuitWithFileOpen': test_quit_with_file_open,
    'RestartWithActiveAccount': test_restart_with_active_account,
    'CancelFirstLogin': test_cancel_first_login,
    'WrongPasswordNotice': test_wrong_password_notice,
    'WithoutAvahi': test_without_avahi,
    'TakenPort': test_taken_port,
    'MalformedGuids': test_malformed_guids,
    'StopSignalsWhileMountedHeavy': test_stop_signals_while_mounted_heavy,
    'StopSignalDuringDeviceCheck': test_stop_signal_during_device_check,
    'LoginEscapeCancels': test_login_escape_cancels,
    'QuitDuringTransfer': test_quit_during_transfer,
}
NO_AVAHI = {'WithoutAvahi'}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True)
    ap.add_argument('--artefacts')
    ap.add_argument('test', choices=sorted(TESTS))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    artefacts = os.path.abspath(a.artefacts or os.path.join(build, 'e2e-artefacts'))
    if not os.environ.get('VORREL_DNSSD_NETNS'):
        if os.geteuid() != 0 or not os.access('/dev/fuse', os.R_OK | os.W_OK):
            print('skipped: needs root and /dev/fuse')
            return SKIP
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            print('skipped: missing ' + ' '.join(missing))
            return SKIP
        argv = [NETNS, 'run'] + (['--no-avahi'] if a.test in NO_AVAHI else []) + [
            sys.executable, os.path.abspath(__file__), '--build', build, '--artefacts', artefacts, a.test]
        return subprocess.call(argv)
    d = Desk(build, artefacts, a.test)
    try:
        TESTS[a.test](d)
        print('passed; screenshots in ' + d.art)
        return 0
    except Skip as e:
        print('skipped: %s' % e)
        return SKIP
    except Exception:
        traceback.print_exc()
        print('screenshots in ' + d.art)
        try:
            d.shot('failure')
        except Exception:
            pass
        return 1
    finally:
        d.close()


if __name__ == '__main__':
    sys.exit(main())
