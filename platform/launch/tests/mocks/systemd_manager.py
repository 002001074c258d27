'''The part of systemd's manager (org.freedesktop.systemd1) that Halvern's launch layer calls.

Units are added with AddUnit(name, unit file state, active state, start result, unit file): a start whose result
is not "done" leaves the unit failed with the service result "exit-code". Every call of the manager that changes
something is kept in order and read back with Calls(); the stops and disables are there too, so that a test sees
one if it is ever made.
'''

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SERVICE_IFACE = 'org.freedesktop.systemd1.Service'
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.next_job = 1
    mock.units = {}
    mock.start_results = {}
    mock.manager_calls = []


def unit_path(name):
    return MAIN_OBJ + '/unit/' + ''.join(c if c.isalnum() else '_' for c in name)


def unit_object(mock, name):
    if name not in mock.units:
        # As systemd does, an unknown name loads as a unit that is not found.
        mock.units[name] = unit_path(name)
        mock.AddObject(mock.units[name], UNIT_IFACE,
                       {'Id': name, 'LoadState': 'not-found', 'ActiveState': 'inactive', 'UnitFileState': '',
                        'FragmentPath': ''}, [])
        if name.endswith('.service'):
            mockobject.objects[mock.units[name]].AddProperties(SERVICE_IFACE, {'Result': 'success'})
    return mockobject.objects[mock.units[name]]


def note(mock, call):
    mock.manager_calls.append(call)


def run_job(mock, name, result, state):
    job = mock.next_job
    mock.next_job += 1
    path = f'{MAIN_OBJ}/job/{job}'
    unit = unit_object(mock, name)

    def end():
        unit.UpdateProperties(UNIT_IFACE, {'ActiveState': state})
        if result != 'done':
            unit.UpdateProperties(SERVICE_IFACE, {'Result': 'exit-code'})
        mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss', [dbus.UInt32(job), dbus.ObjectPath(path), name, result])
        return False

    GLib.idle_add(end)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    unit_object(self, str(name))
    return dbus.ObjectPath(self.units[str(name)])


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Subscribe(self):
    pass


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Reload(self):
    note(self, 'Reload')


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)')
def EnableUnitFiles(self, names, _runtime, _force):
    note(self, 'EnableUnitFiles ' + ' '.join(str(n) for n in names))
    changes = []
    for name in names:
        unit = unit_object(self, str(name))
        if unit.Get(UNIT_IFACE, 'LoadState') != 'loaded':
            raise dbus.exceptions.DBusException(f'Unit file {name} does not exist.',
                                                name='org.freedesktop.systemd1.NoSuchUnit')
        unit.UpdateProperties(UNIT_IFACE, {'UnitFileState': 'enabled'})
        changes.append(('symlink', f'/etc/systemd/system/multi-user.target.wants/{name}', f'/lib/systemd/system/{name}'))
    return (True, dbus.Array(changes, signature='(sss)'))


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)')
def DisableUnitFiles(self, names, _runtime):
    note(self, 'DisableUnitFiles ' + ' '.join(str(n) for n in names))
    for name in names:
        unit_object(self, str(name)).UpdateProperties(UNIT_IFACE, {'UnitFileState': 'disabled'})
    return dbus.Array([], signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, _mode):
    note(self, 'StartUnit ' + str(name))
    result = self.start_results.get(str(name), 'done')
    return run_job(self, str(name), result, 'active' if result == 'done' else 'failed')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, _mode):
    note(self, 'StopUnit ' + str(name))
    return run_job(self, str(name), 'done', 'inactive')


@dbus.service.method(MOCK_IFACE, in_signature='sssss', out_signature='')
def AddUnit(self, name, unit_file_state, active_state, start_result, fragment_path):
    unit = unit_object(self, str(name))
    unit.UpdateProperties(UNIT_IFACE, {'LoadState': 'loaded', 'UnitFileState': unit_file_state,
                                       'ActiveState': active_state, 'FragmentPath': fragment_path})
    self.start_results[str(name)] = str(start_result)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Calls(self):
    return dbus.Array(self.manager_calls, signature='s')
