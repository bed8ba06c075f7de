#!/usr/bin/env python3
"""scripts/run as a new user tries it, without a display and without an
avahi-daemon: it starts its own screen, tray and a loopback-only avahi-daemon,
says what it started and where things are, plays no device itself, and a
Ctrl-C (SIGINT to its whole process group, as a terminal sends it) ends it
with status 0 leaving none of its processes behind.

    run_script_test.py --build DIR

Runs inside tests/link/dnssd-netns --no-avahi (its own network, mount and
pid namespace, a system bus, no avahi-daemon). Exit 0 passed, 1 failed,
77 skipped (no root, or a missing tool).
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NETNS = os.path.join(SOURCE, 'tests', 'link', 'dnssd-netns')
GUARD = 90  # seconds: only against hanging


def fail(what, out=''):
    print('FAILED: ' + what + '\n--- output\n' + out)
    return 1


def inside(build):
    home = tempfile.mkdtemp(prefix='vorrel-run-test-')
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith(('LC_', 'XDG_', 'DBUS_SESSION')) or k in ('LANG', 'HOME', 'DISPLAY'))}
    env.update(HOME=home, VORREL_BUILD=build)
    out_path = os.path.join(home, 'terminal')
    out = open(out_path, 'wb')
    # Its own process group, as a terminal's foreground job.
    p = subprocess.Popen(['bash', os.path.join(SOURCE, 'scripts', 'run'), '--no-build'], stdout=out,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    out.close()

    def text():
        with open(out_path, encoding='utf-8', errors='replace') as f:
            return f.read()
    try:
        end = time.monotonic() + GUARD
        while 'Ctrl-C ends' not in text():
            if p.poll() is not None or time.monotonic() > end:
                return fail('the script did not finish its start (status %s)' % p.poll(), text())
            time.sleep(0.1)
        t = text()
        data = os.path.join(home, '.local', 'share', 'org.vorrel.Vorrel')
        for want in ('display: :', 'data folder: ' + data, 'its log: ' + data + '/debug.log',
                     'listening on port 32896, advertised as computer id ', 'VirtualBox: not found',
                     'system tray: found', 'screenshot after the start: ', 'another one: DISPLAY=',
                     'devices on the network will not see this computer', 'devicesim session ',
                     '--password-file ', 'Ctrl-C ends the session and the program (status 0)'):
            if want not in t:
                return fail('the terminal lacks %r' % want, t)
        shot = t.split('screenshot after the start: ', 1)[1].split('\n', 1)[0]
        if not os.path.isfile(shot) or os.path.getsize(shot) == 0:
            return fail('no screenshot at ' + shot, t)
        pw = t.split('--password-file ', 1)[1].split(' ', 1)[0]
        mode = os.stat(pw).st_mode & 0o777
        if mode != 0o600:
            return fail('password file %s has mode %o' % (pw, mode), t)
        with open(pw) as f:
            if f.read().strip() in t:
                return fail('the terminal shows the password', t)
        # The advertisement goes out through the daemon the script started.
        browse = subprocess.run(['avahi-browse', '-rpt', '_kvrl._tcp'], capture_output=True, text=True,
                                timeout=GUARD).stdout
        if ';32896;' not in browse:
            return fail('not advertised: ' + browse, t)
        pids = subprocess.run(['pgrep', '-f', os.path.join(build, 'tools', 'vorrel', 'vorrel')],
                              capture_output=True, text=True).stdout.split()
        if not pids:
            return fail('no vorrel process', t)
        os.killpg(p.pid, signal.SIGINT)
        try:
            status = p.wait(GUARD)
        except subprocess.TimeoutExpired:
            return fail('no end after Ctrl-C', text())
        if status != 0:
            return fail('exit status %d after Ctrl-C' % status, text())
        if 'ended with status 0' not in text():
            return fail('the end is not said', text())
        left = [pid for pid in pids if os.path.exists('/proc/' + pid)]
        if left:
            return fail('vorrel left running: %s' % left, text())
        # xvfb-run signals its X server and returns without waiting for it.
        for name in ('trayer', 'Xvfb', 'avahi-daemon'):
            end = time.monotonic() + GUARD
            while subprocess.run(['pgrep', '-x', name], capture_output=True, text=True).stdout.strip():
                if time.monotonic() > end:
                    return fail('%s left running' % name, text())
                time.sleep(0.1)
        print(text())
        print('passed')
        return 0
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if os.environ.get('VORREL_DNSSD_NETNS'):
        return inside(build)
    if os.geteuid() != 0:
        print('skipped: needs root')
        return 77
    missing = [t for t in ('xvfb-run', 'Xvfb', 'trayer', 'xdotool', 'import', 'avahi-daemon', 'avahi-browse',
                           'dbus-daemon', 'unshare', 'pgrep') if shutil.which(t) is None]
    if missing:
        print('skipped: missing ' + ' '.join(missing))
        return 77
    return subprocess.call([NETNS, 'run', '--no-avahi', sys.executable, os.path.abspath(__file__), '--build', build])


if __name__ == '__main__':
    sys.exit(main())
