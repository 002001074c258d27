#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>

// What the application's automation service and its callers (halvern-ctl) agree on: the names on the
// session bus, the methods, the error names and the one structured value.
namespace halvern::scripting {

inline constexpr const char* serviceName = "com.tovesmark.halvern";
inline constexpr const char* objectPath = "/com/tovesmark/halvern/Automation";
inline constexpr const char* interfaceName = "com.tovesmark.halvern.Automation1";

// Script commands.
inline constexpr const char* setControl = "SetControl";           // (b) → ()
inline constexpr const char* applyProfile = "ApplyProfile";       // (s) → ()
inline constexpr const char* resumeAutomation = "ResumeAutomation"; // () → ()
inline constexpr const char* listProfiles = "ListProfiles";       // () → (as)
// Desktop actions: each answers the sentence to show on success.
inline constexpr const char* controlIntent = "ControlIntent";                   // (b) → (s)
// (s: profile UUID) → (s); () → (s) lets the user choose the profile.
inline constexpr const char* applyProfileIntent = "ApplyProfileIntent";
inline constexpr const char* resumeAutomationIntent = "ResumeAutomationIntent"; // () → (s)
// The profiles an action can be given.
inline constexpr const char* profileEntities = "ProfileEntities";     // (as: UUIDs) → (a(ss))
inline constexpr const char* suggestedProfiles = "SuggestedProfiles"; // () → (a(ss))

// Error names: the error's message is the sentence for the user.
inline constexpr const char* errorPrefix = "com.tovesmark.halvern.Error.";
inline constexpr const char* unavailableError = "com.tovesmark.halvern.Error.Unavailable";
inline constexpr const char* setupRequiredError = "com.tovesmark.halvern.Error.SetupRequired";
inline constexpr const char* profileMissingError = "com.tovesmark.halvern.Error.ProfileMissing";
inline constexpr const char* publicationRejectedError = "com.tovesmark.halvern.Error.PublicationRejected";
inline constexpr const char* configurationRejectedError = "com.tovesmark.halvern.Error.ConfigurationRejected";
// A command's argument is missing or of the wrong kind.
inline constexpr const char* invalidParameterError = "com.tovesmark.halvern.Error.InvalidParameter";
// The caller may not control Halvern (refused, unanswered or not this user's).
inline constexpr const char* notHandledError = "com.tovesmark.halvern.Error.NotHandled";

// How long the user has to answer whether a caller may control Halvern, and how many calls of one caller may
// wait for answers, asked one after another: a caller that waits for its answer waits for up to all of them.
inline constexpr int answerSeconds = 60;
inline constexpr int maximumWaitingCalls = 8;

// A profile an action can be given: its identifier (upper-case UUID text) and its name.
struct ProfileEntity {
    QString id;
    QString name;

    friend bool operator==(const ProfileEntity&, const ProfileEntity&) = default;
};

QDBusArgument& operator<<(QDBusArgument& argument, const ProfileEntity& entity);
const QDBusArgument& operator>>(const QDBusArgument& argument, ProfileEntity& entity);

// Registers ProfileEntity and its list with the D-Bus type system; call before marshalling them.
void registerTypes();

} // namespace halvern::scripting

Q_DECLARE_METATYPE(halvern::scripting::ProfileEntity)
