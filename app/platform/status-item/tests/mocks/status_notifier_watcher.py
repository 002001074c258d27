'''The StatusNotifierWatcher of a desktop whose panel hosts StatusNotifierItems (KDE's, or GNOME's with the
AppIndicator extension): it answers that a host is registered, and keeps the items that register, which
Items() lists.
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.items = []
    mock.AddProperties(MAIN_IFACE, {
        'IsStatusNotifierHostRegistered': True,
        'ProtocolVersion': dbus.Int32(0),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    })


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='', sender_keyword='sender')
def RegisterStatusNotifierItem(self, service, sender):
    # An item names its service, or only its object path on the caller's connection.
    item = str(service) if not str(service).startswith('/') else str(sender)
    self.items.append(item)
    self.UpdateProperties(MAIN_IFACE, {'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s')})
    self.EmitSignal(MAIN_IFACE, 'StatusNotifierItemRegistered', 's', [item])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def RegisterStatusNotifierHost(self, _service):
    pass


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Items(self):
    return dbus.Array(self.items, signature='s')
