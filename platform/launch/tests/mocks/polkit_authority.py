'''polkit's authority (org.freedesktop.PolicyKit1) as the launch layer meets it.

SetPolicy(action, policy) with policy "yes", "no", "auth_admin" or "auth_admin_keep"; SetUserAnswer(answer) is
what the user does in the authentication dialog: true authenticates, false dismisses it; SetAgent(present)
says whether an authentication agent is there to show the dialog (without one an interactive check is a
challenge, as polkit answers it). An authentication under auth_admin_keep is kept for the rest of the mock's
life, as polkit keeps it for a while; under auth_admin every check asks again. Checks() lists
"<action> <interactive> <subject kind>" of every check; Dialogs() counts the dialogs shown.
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PolicyKit1'
MAIN_OBJ = '/org/freedesktop/PolicyKit1/Authority'
MAIN_IFACE = 'org.freedesktop.PolicyKit1.Authority'
SYSTEM_BUS = True

ALLOW_USER_INTERACTION = 1


def load(mock, _parameters):
    mock.policies = {}
    mock.kept = set()
    mock.user_answer = True
    mock.agent = True
    mock.checks = []
    mock.dialogs = 0


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})sa{ss}us', out_signature='(bba{ss})')
def CheckAuthorization(self, subject, action, _details, flags, _cancellation):
    action = str(action)
    interactive = bool(flags & ALLOW_USER_INTERACTION)
    self.checks.append(f'{action} {str(interactive).lower()} {subject[0]}')
    policy = self.policies.get(action, 'no')
    if policy == 'yes' or action in self.kept:
        return (True, False, {})
    if policy == 'no':
        return (False, False, {})
    if not interactive or not self.agent:
        return (False, True, {})
    self.dialogs += 1
    if self.user_answer:
        if policy.endswith('_keep'):
            self.kept.add(action)
        return (True, False, {})
    return (False, False, {'polkit.dismissed': 'true'})


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def CancelCheckAuthorization(self, _cancellation):
    pass


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetPolicy(self, action, policy):
    self.policies[str(action)] = str(policy)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetUserAnswer(self, answer):
    self.user_answer = bool(answer)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetAgent(self, present):
    self.agent = bool(present)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Checks(self):
    return dbus.Array(self.checks, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='u')
def Dialogs(self):
    return dbus.UInt32(self.dialogs)
