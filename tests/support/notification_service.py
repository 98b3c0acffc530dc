#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A freedesktop notification service for tests, run under dbus-run-session:
#   notification_service.py READY RECORD [COMMAND ARGS...]
# owns org.freedesktop.Notifications on the session bus, appends one JSON line per Notify call
# to RECORD (written before the call returns), and writes the bus address to READY once it owns
# the name. With a command, runs it and exits with its status; without one, serves until killed.
import json
import os
import signal
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = 'org.freedesktop.Notifications'


class Service(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.record = record
        self.last = 0

    @dbus.service.method(IFACE, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.last += 1
        with open(self.record, 'a', encoding='utf-8') as f:
            f.write(json.dumps({'app': str(app), 'replaces': int(replaces), 'icon': str(icon),
                                'summary': str(summary), 'body': str(body), 'timeout': int(timeout)}) + '\n')
        return dbus.UInt32(self.last)

    @dbus.service.method(IFACE, out_signature='as')
    def GetCapabilities(self):
        return ['body']

    @dbus.service.method(IFACE, out_signature='ssss')
    def GetServerInformation(self):
        return ('velmora-test', 'velmora', '1', '1.2')

    @dbus.service.method(IFACE, in_signature='u')
    def CloseNotification(self, nid):
        pass


def main():
    ready, record = sys.argv[1], sys.argv[2]
    command = sys.argv[3:]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    service = Service(bus, record)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    with open(ready + '.tmp', 'w', encoding='utf-8') as f:
        f.write(os.environ['DBUS_SESSION_BUS_ADDRESS'])
    os.rename(ready + '.tmp', ready)
    status = [0]
    if command:
        child = subprocess.Popen(command)

        def ended(pid, code):
            status[0] = os.waitstatus_to_exitcode(code) if hasattr(os, 'waitstatus_to_exitcode') else code
            loop.quit()
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, ended)
    loop.run()
    del name, service
    sys.exit(status[0] if status[0] >= 0 else 128 - status[0])


if __name__ == '__main__':
    main()
