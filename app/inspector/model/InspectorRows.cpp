/*
 * Builds the inspector's view of one application from a traffic-details reply. It produces overall
 * and live totals, one row per traffic source, per-scope sums, destinations by scope and hostname,
 * and processes by process key. inspectorDetails drives the whole pass, while the helpers build
 * grouping keys, names, explanations and preferred paths. Every sum uses saturating addition. A
 * breakdown whose parts add up to more than the whole in either direction is dropped, and the
 * whole is shown as unexplained instead. All three lists go through sortedRows, so their order
 * stays the same from one reply to the next.
 */
#include "app/inspector/model/InspectorRows.h"

#include "app/localization/L10n.h"
#include "foundation/Saturating.h"

#include <algorithm>
#include <cctype>

namespace halvern {
namespace {

// Grouping keys always contain '|' separators, so this identifier cannot clash with a source row's
// key.
constexpr std::string_view unrecordedSourceID = "unrecorded";

void add(TrafficDetailTotals& sum, std::int64_t inbound, std::int64_t outbound) {
    sum.inbound = saturatingAdd(sum.inbound, inbound);
    sum.outbound = saturatingAdd(sum.outbound, outbound);
}

std::int64_t combined(const TrafficDetailTotals& totals) {
    return saturatingAdd(totals.inbound, totals.outbound);
}

// The path without trailing separators ("/" stays "/").
std::string_view trimmedPath(std::string_view path) {
    // For example, "/Applications/X.app/" becomes "/Applications/X.app", and "///" becomes "/".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

std::string lastPathComponent(std::string_view path) {
    path = trimmedPath(path);
    const auto slash = path.rfind('/');
    // A path with no slash is returned whole, and the root stays "/".
    return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

bool isApplicationBundle(std::string_view path) {
    const auto component = lastPathComponent(path);
    const auto dot = component.rfind('.');
    // A name that only begins with a dot, such as ".app", is not a bundle; the extension check
    // below ignores case, so "X.APP" counts.
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    std::string extension = component.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "app";
}

std::string groupingKey(const std::optional<TrafficSourceEvidence>& evidence) {
    if (!evidence) {
        return "history||||";
    }
    // Usages whose five fields are all equal are summed into one row; a missing field joins as
    // empty, or as "history" for the signing identifier.
    return evidence->signingIdentifier.value_or("history") + "|" + evidence->ownerIdentifier.value_or("") + "|" +
           evidence->ownershipProvenance.value_or("") + "|" + evidence->classificationProvenance.value_or("") + "|" +
           evidence->unresolvedReason.value_or("");
}

std::string unresolvedExplanation(const std::string& reason) {
    if (reason == "identity-unavailable") {
        return L10n::text("The system did not give access to the process's signature.");
    }
    if (reason == "resolution-timeout") {
        return L10n::text("Определение источника не завершилось вовремя.");
    }
    if (reason == "missing-audit-token") {
        return L10n::text("The system did not provide the process's identity.");
    }
    if (reason == "pending-capacity") {
        return L10n::text("Источник не определён из-за предела ожидающих проверок.");
    }
    if (reason == "provider-stopped") {
        return L10n::text("Наблюдение завершилось до определения источника.");
    }
    // Any reason not listed above gets this general text.
    return L10n::text("Источник соединения установить не удалось.");
}

InspectorSource newSource(const std::optional<TrafficSourceEvidence>& evidence, const MonitoredApplication& application,
                          std::string key) {
    InspectorSource row;
    row.id = std::move(key);
    if (!evidence) {
        row.name = L10n::text("Исторический объём");
        row.explanation = L10n::text("Прежняя версия сохраняла объём без сведений о процессе.");
        row.kind = InspectorSource::Kind::historical;
        return row;
    }
    // An unresolved reason takes precedence over any path, identifier or provenance the evidence
    // also carries.
    if (evidence->unresolvedReason) {
        row.name = L10n::text("Неопознанный источник");
        row.kind = InspectorSource::Kind::unknown;
        row.explanation = unresolvedExplanation(*evidence->unresolvedReason);
        return row;
    }
    // This first name is provisional; inspectorDetails can replace it for each usage that has a
    // signing identifier.
    if (evidence->executablePath) {
        row.name = lastPathComponent(*evidence->executablePath);
    } else if (evidence->signingIdentifier) {
        row.name = *evidence->signingIdentifier;
    } else {
        row.name = L10n::text("Источник не сохранён");
    }
    row.path = evidence->executablePath ? evidence->executablePath : evidence->ownerPath;
    // Optional comparisons: a missing identifier never equals the application's id, so a usage
    // without a signing identifier cannot count as direct.
    const bool direct = evidence->signingIdentifier == application.id && evidence->ownerIdentifier == application.id;
    const bool contained =
        evidence->ownershipProvenance == "verifiedContainment" && evidence->ownerIdentifier == application.id;
    // A system-service application marks every resolved source as a service, even when it is
    // direct or contained.
    if (application.iconKind == ApplicationIconKind::systemService) {
        row.kind = InspectorSource::Kind::service;
    } else if (direct || contained) {
        row.kind = InspectorSource::Kind::application;
    } else {
        row.kind = InspectorSource::Kind::related;
    }
    // The classification explanation takes precedence over every ownership explanation.
    if (evidence->classificationProvenance) {
        row.explanation = L10n::text(
            "Verified system process and recognized cloud storage server. Counted as cloud sync traffic.");
    } else if (direct) {
        row.explanation = L10n::text("Идентификатор процесса совпадает с выбранным приложением.");
    } else if (contained) {
        row.explanation =
            L10n::text("Подпись и расположение исполняемого файла подтверждают принадлежность приложению.");
    } else if (evidence->ownershipProvenance == "manualConfirmation") {
        row.explanation = L10n::text("Связь с приложением подтверждена вручную.");
    } else if (evidence->ownershipProvenance == "automaticMultiSignal") {
        row.explanation = L10n::text("Связь определена по нескольким признакам владельца. Это отдельная программа.");
    } else {
        row.explanation = L10n::text("Источник включён в эту группу по правилу объединения служб или программ.");
    }
    return row;
}

// Largest combined total first; equal totals by identifier, so the order holds from reply to reply.
template <typename Row>
std::vector<Row> sortedRows(std::map<std::string, Row> rows) {
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (auto& [key, row] : rows) {
        sorted.push_back(std::move(row));
    }
    // Rows are keyed by their id in all three maps, so the id tiebreak gives a total order. For
    // example, totals of 10 in and 5 out and of 0 in and 15 out both combine to 15, and the
    // smaller id comes first.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) {
        const auto left = combined(a.totals);
        const auto right = combined(b.totals);
        return left != right ? left > right : a.id < b.id;
    });
    return sorted;
}

// Whether a sum of parts claims more than the whole in either direction.
bool exceeds(const TrafficDetailTotals& parts, const TrafficDetailTotals& whole) {
    return parts.inbound > whole.inbound || parts.outbound > whole.outbound;
}

std::string processKey(const TrafficDetailRecord& record) {
    const auto& connection = record.connection;
    const auto signing = record.source && record.source->signingIdentifier ? *record.source->signingIdentifier
                                                                            : std::string("unknown");
    // Missing parts become 0, giving keys such as "123:4:0:0:unknown". Records that agree on all
    // five parts merge into one process row.
    return std::to_string(connection.processID.value_or(0)) + ":" +
           std::to_string(connection.processGeneration.value_or(0)) + ":" +
           std::to_string(connection.ownerProcessID.value_or(0)) + ":" +
           std::to_string(connection.ownerProcessGeneration.value_or(0)) + ":" + signing;
}

} // namespace

std::string_view toText(InspectorSource::Kind kind) {
    switch (kind) {
    case InspectorSource::Kind::application:
        return "application";
    case InspectorSource::Kind::related:
        return "related";
    case InspectorSource::Kind::service:
        return "service";
    case InspectorSource::Kind::unknown:
        return "unknown";
    case InspectorSource::Kind::historical:
        return "historical";
    }
    // Reached only for a value outside the named enumerators.
    return "historical";
}

// Exact and case-sensitive inverse of toText; any other text gives nullopt.
std::optional<InspectorSource::Kind> inspectorSourceKindFromText(std::string_view text) {
    for (const auto kind : {InspectorSource::Kind::application, InspectorSource::Kind::related,
                            InspectorSource::Kind::service, InspectorSource::Kind::unknown,
                            InspectorSource::Kind::historical}) {
        if (toText(kind) == text) {
            return kind;
        }
    }
    return std::nullopt;
}

// Prefers a non-empty path. Between a bundle and a non-bundle, the non-bundle wins; for example,
// "/A.app/Contents/MacOS/A" replaces "/A.app". Otherwise the lexicographically smaller path wins,
// so the result does not depend on the order in which usages arrive.
std::optional<std::string> preferredApplicationPath(const std::optional<std::string>& current,
                                                    const std::optional<std::string>& candidate) {
    if (!candidate || candidate->empty()) {
        return current;
    }
    if (!current || current->empty()) {
        return candidate;
    }
    const bool currentIsBundle = isApplicationBundle(*current);
    const bool candidateIsBundle = isApplicationBundle(*candidate);
    if (currentIsBundle != candidateIsBundle) {
        return currentIsBundle ? candidate : current;
    }
    return std::min(*current, *candidate);
}

InspectorDetails inspectorDetails(const TrafficDetailsReply& reply, const MonitoredApplication& application,
                                  const std::map<std::string, TrafficDetailTotals>& baseline) {
    InspectorDetails details;

    // Each identifier's growth since the baseline is clamped at zero per direction; for example,
    // 100 in against a baseline of 120 adds 0, not -20.
    for (const auto& [identifier, totals] : reply.totals) {
        TrafficDetailTotals before;
        if (const auto found = baseline.find(identifier); found != baseline.end()) {
            before = found->second;
        }
        add(details.totals, std::max<std::int64_t>(0, saturatingSubtract(totals.inbound, before.inbound)),
            std::max<std::int64_t>(0, saturatingSubtract(totals.outbound, before.outbound)));
    }
    // Live totals are summed as reported, without a baseline.
    for (const auto& [identifier, totals] : reply.liveTotals) {
        add(details.live, totals.inbound, totals.outbound);
    }
    details.policy = reply.policy;
    details.sampledAt = reply.sampledAt;

    std::map<std::string, InspectorSource> sources;
    for (const auto& usage : reply.sources) {
        auto key = groupingKey(usage.source);
        auto found = sources.find(key);
        if (found == sources.end()) {
            // Kind and explanation come from the first usage with this key; later usages only add
            // totals and refine the path and name.
            found = sources.emplace(key, newSource(usage.source, application, key)).first;
        }
        auto& row = found->second;
        add(row.totals, usage.inbound, usage.outbound);
        std::optional<std::string> candidate;
        if (usage.source) {
            candidate = usage.source->executablePath ? usage.source->executablePath : usage.source->ownerPath;
        }
        row.path = preferredApplicationPath(row.path, candidate);
        // Rows named by an unresolved reason keep that name. Otherwise the signing identifier is
        // used while the path is absent or a bundle, and the file name when the path is an
        // executable.
        if (usage.source && usage.source->signingIdentifier && row.kind != InspectorSource::Kind::unknown) {
            row.name = !row.path || isApplicationBundle(*row.path) ? *usage.source->signingIdentifier
                                                                   : lastPathComponent(*row.path);
        }
    }
    TrafficDetailTotals attributed;
    for (const auto& [key, row] : sources) {
        add(attributed, row.totals.inbound, row.totals.outbound);
    }
    // Sources claiming more than the whole are all dropped. For example, sources of 80 in against
    // a total of 50 in leave no source rows, and the residual row gets all 50.
    if (exceeds(attributed, details.totals)) {
        sources.clear();
        attributed = {};
    }
    // Not negative in either direction, because after the check above the attributed sum never
    // exceeds the total.
    const TrafficDetailTotals residual{saturatingSubtract(details.totals.inbound, attributed.inbound),
                                       saturatingSubtract(details.totals.outbound, attributed.outbound)};
    if (combined(residual) > 0) {
        InspectorSource row;
        row.id = std::string(unrecordedSourceID);
        row.name = L10n::text("Объём без детализации");
        row.explanation = L10n::text("Для этой части выбранного периода сведения об источниках не сохранены.");
        row.kind = InspectorSource::Kind::historical;
        row.totals = residual;
        sources[row.id] = std::move(row);
    }
    details.sources = sortedRows(std::move(sources));

    TrafficDetailTotals recorded;
    for (const auto& record : reply.records) {
        add(recorded, record.inbound, record.outbound);
    }
    // Static, so the reference below stays valid when the records are rejected.
    static const std::vector<TrafficDetailRecord> noRecords;
    // Records that add up to more than the total are ignored as a whole, leaving no scopes,
    // destinations or processes and reporting the whole total as uncovered.
    const auto& recordsInUse = exceeds(recorded, details.totals) ? noRecords : reply.records;

    std::map<std::string, InspectorDestination> destinations;
    std::map<std::string, InspectorProcess> processes;
    for (const auto& record : recordsInUse) {
        const auto& connection = record.connection;
        // operator[] creates a scope's entry on its first record.
        add(details.scopes[connection.scope], record.inbound, record.outbound);

        if (connection.hostname) {
            // The scope is part of the key, so the same hostname in two scopes makes two rows.
            auto key = std::string(toText(connection.scope)) + ":" + *connection.hostname;
            auto found = destinations.find(key);
            if (found == destinations.end()) {
                found = destinations
                            .emplace(key, InspectorDestination{key, *connection.hostname, connection.scope, {},
                                                               record.lastActivity})
                            .first;
            }
            auto& destination = found->second;
            add(destination.totals, record.inbound, record.outbound);
            destination.lastActivity = std::max(destination.lastActivity, record.lastActivity);
        }

        // Records with no process id, or an id of zero, still count toward scopes and destinations
        // but make no process row.
        if (connection.processID.value_or(0) != 0) {
            // A process acting for a different owner gets no path, so its executable is never
            // shown as the owner's.
            const bool ownsItself = !connection.ownerProcessID || connection.ownerProcessID == connection.processID;
            const auto executable = record.source ? record.source->executablePath : std::nullopt;
            auto key = processKey(record);
            auto found = processes.find(key);
            if (found == processes.end()) {
                InspectorProcess process;
                process.id = key;
                process.processID = *connection.processID;
                process.ownerProcessID = connection.ownerProcessID;
                process.name = record.source && record.source->signingIdentifier
                                   ? *record.source->signingIdentifier
                                   : L10n::text("Источник не определён");
                process.path = ownsItself ? executable : std::nullopt;
                process.lastActivity = record.lastActivity;
                found = processes.emplace(key, std::move(process)).first;
            }
            auto& process = found->second;
            add(process.totals, record.inbound, record.outbound);
            if (ownsItself) {
                process.path = preferredApplicationPath(process.path, executable);
            }
            process.lastActivity = std::max(process.lastActivity, record.lastActivity);
        }
    }

    TrafficDetailTotals scoped;
    for (const auto& [scope, totals] : details.scopes) {
        add(scoped, totals.inbound, totals.outbound);
    }
    // The part of the total that no scoped record explains, clamped at zero per direction.
    details.uncoveredConnections = {
        std::max<std::int64_t>(0, saturatingSubtract(details.totals.inbound, scoped.inbound)),
        std::max<std::int64_t>(0, saturatingSubtract(details.totals.outbound, scoped.outbound))};
    details.destinations = sortedRows(std::move(destinations));
    details.processes = sortedRows(std::move(processes));
    return details;
}

} // namespace halvern
