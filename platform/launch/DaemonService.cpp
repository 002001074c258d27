/*
 * Registers a launch daemon on a systemd system by writing three files into the launch daemon
 * folder: an XML property list built with libplist, a .socket unit with one ListenStream per
 * service socket, and a .service unit that runs the program. registerService checks every name and
 * renders both units before it writes anything, then writes the property list last. status and
 * registeredDescription read back only the property list, so its presence decides whether the
 * daemon counts as registered. unregister removes all three files.
 */
#include "platform/launch/DaemonService.h"

#include "platform/paths/Paths.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <plist/plist.h>
#include <sstream>
#include <system_error>
#include <vector>

namespace halvern::launch {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr free a libplist node; items set into the root dictionary are freed along with
// it.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// ProgramArguments holds just the program path as its first argument; MachServices maps each
// service name to true.
std::string propertyListText(const LaunchDescription& description) {
    Plist root(plist_new_dict());
    plist_dict_set_item(root.get(), "Label", plist_new_string(description.label.c_str()));
    plist_dict_set_item(root.get(), "Program", plist_new_string(description.program.c_str()));
    plist_t arguments = plist_new_array();
    plist_array_append_item(arguments, plist_new_string(description.program.c_str()));
    plist_dict_set_item(root.get(), "ProgramArguments", arguments);
    plist_t services = plist_new_dict();
    for (const auto& service : description.machServices) {
        plist_dict_set_item(services, service.c_str(), plist_new_bool(1));
    }
    plist_dict_set_item(root.get(), "MachServices", services);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

// A missing key or a value that is not a string gives nothing; the text is copied by its reported
// length.
std::optional<std::string> stringItem(plist_t dictionary, const char* key) {
    plist_t node = plist_dict_get_item(dictionary, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return std::string(text, length);
}

// Text that systemd takes literally in a unit setting: specifiers escaped, quoted when it holds spaces.
// Control characters cannot be written; none when there are any.
std::optional<std::string> unitValue(const std::string& text, bool quoted) {
    // Rejects the whole text at the first control character instead of dropping it. Example: "50%"
    // unquoted gives "50%%", while a"b quoted gives "a\"b" inside surrounding quotes.
    std::string value;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return std::nullopt;
        }
        // systemd reads % as the start of a specifier, so it is doubled everywhere.
        if (c == '%') {
            value += "%%";
        } else if (quoted && (c == '"' || c == '\\')) {
            value += '\\';
            value += c;
        } else if (quoted && c == '$') {
            // Quoted values go into ExecStart and Environment, where a doubled $ keeps systemd
            // from expanding a variable.
            value += "$$";
        } else {
            value += c;
        }
    }
    return quoted ? "\"" + value + "\"" : value;
}

std::optional<std::string> socketUnitText(const LaunchDescription& description, const std::string& unitName) {
    std::ostringstream unit;
    unit << "[Unit]\nDescription=Service sockets of " << description.label << "\n\n[Socket]\n";
    for (const auto& service : description.machServices) {
        // Socket paths are written unquoted; a control character in any one of them fails the
        // whole unit.
        const auto path = unitValue(paths::serviceSocket(service).string(), false);
        if (!path) {
            return std::nullopt;
        }
        unit << "ListenStream=" << *path << "\n";
    }
    // One name covers every socket of a unit; the daemon tells its sockets apart by their paths.
    unit << "FileDescriptorName=" << description.label << "\n"
         << "SocketMode=0666\nDirectoryMode=0755\nAccept=no\n"
         << "Service=" << unitName << ".service\n\n[Install]\nWantedBy=sockets.target\n";
    return unit.str();
}

std::optional<std::string> serviceUnitText(const LaunchDescription& description,
                                           const std::string& unitName) {
    // The program path is quoted so spaces in it stay part of one argument.
    const auto program = unitValue(description.program.string(), true);
    if (!program) {
        return std::nullopt;
    }
    std::ostringstream unit;
    unit << "[Unit]\nDescription=" << description.label << "\nRequires=" << unitName
         << ".socket\nAfter=" << unitName << ".socket\n\n[Service]\nExecStart=" << *program << "\n";
    // A registration made under a re-rooted system runs the daemon under the same root.
    const auto root = paths::root();
    // With no root set, no Environment line is written.
    if (!root.empty()) {
        const auto setting = unitValue("HALVERN_ROOT=" + root.string(), true);
        if (!setting) {
            return std::nullopt;
        }
        unit << "Environment=" << *setting << "\n";
    }
    unit << "\n[Install]\nAlso=" << unitName << ".socket\n";
    return unit.str();
}

bool isPlainName(const std::string& name) {
    // Rejects empty, "." and "..", and anything with a '/', so each name stays a single entry in
    // the folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

std::string unitNameOf(const std::string& propertyListName) {
    const std::string extension = ".plist";
    // Strips ".plist" only when something precedes it: "a.plist" gives "a", while ".plist" is
    // returned unchanged.
    if (propertyListName.size() > extension.size() &&
        propertyListName.compare(propertyListName.size() - extension.size(), extension.size(), extension) == 0) {
        return propertyListName.substr(0, propertyListName.size() - extension.size());
    }
    return propertyListName;
}

DaemonService::DaemonService(std::string propertyListName) : propertyListName(std::move(propertyListName)) {}

std::optional<LaunchDescription> DaemonService::registeredDescription() const {
    std::ifstream stream(paths::launchDaemonFolder() / propertyListName, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << stream.rdbuf();
    const auto bytes = text.str();
    // Files over 1 MiB (1,048,576 bytes) are refused after they are read and before they are
    // parsed.
    if (bytes.size() > 1'048'576) {
        return std::nullopt;
    }
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
    // When parsing fails, parsed stays null and the empty root is treated as unreadable.
    Plist root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        return std::nullopt;
    }
    const auto label = stringItem(root.get(), "Label");
    const auto program = stringItem(root.get(), "Program");
    // An empty label or program is treated like a missing one.
    if (!label || label->empty() || !program || program->empty()) {
        return std::nullopt;
    }
    LaunchDescription description{*label, *program, {}};
    plist_t services = plist_dict_get_item(root.get(), "MachServices");
    if (services != nullptr && plist_get_node_type(services) == PLIST_DICT) {
        // Collects only the keys; the values are ignored, so a service mapped to false is still
        // listed. Each key is allocated by libplist and freed here, and a null key marks the end.
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(services, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(services, iterator, &key, &value);
            if (key == nullptr) {
                break;
            }
            description.machServices.emplace_back(key);
            free(key);
        }
        free(iterator);
    }
    return description;
}

ServiceStatus DaemonService::status() const {
    std::error_code error;
    // The error_code overloads do not throw; a path whose existence cannot be checked counts as
    // not registered.
    if (!fs::exists(paths::launchDaemonFolder() / propertyListName, error)) {
        return ServiceStatus::notRegistered;
    }
    const auto description = registeredDescription();
    // The program must still be a regular file; a folder or a missing path gives notFound.
    if (!description || !fs::is_regular_file(description->program, error)) {
        return ServiceStatus::notFound;
    }
    return ServiceStatus::enabled;
}

files::FileResult DaemonService::registerService(const LaunchDescription& description) const {
    // All names are checked before anything is written, so a refused description leaves existing
    // files untouched.
    if (!isPlainName(propertyListName) || !isPlainName(description.label) ||
        !description.program.is_absolute()) {
        return files::FileResult::failure(EINVAL,
                                          "a launch description needs a plain label and an absolute program");
    }
    for (const auto& service : description.machServices) {
        if (!isPlainName(service)) {
            return files::FileResult::failure(EINVAL, "not a service name: " + service);
        }
    }
    const auto unitName = unitNameOf(propertyListName);
    const auto socketUnit = socketUnitText(description, unitName);
    const auto serviceUnit = serviceUnitText(description, unitName);
    // Both units are rendered before any write, so a control character leaves existing files
    // untouched.
    if (!socketUnit || !serviceUnit) {
        return files::FileResult::failure(EINVAL, "a launch description holds control characters");
    }
    const auto folder = paths::launchDaemonFolder();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return files::FileResult::failure(error.value(),
                                          "cannot make " + folder.string() + ": " + error.message());
    }
    // The property list goes last: its presence is what marks the daemon registered.
    if (auto result = files::writeAtomically(folder / (unitName + ".socket"), *socketUnit); !result) {
        return result;
    }
    if (auto result = files::writeAtomically(folder / (unitName + ".service"), *serviceUnit); !result) {
        return result;
    }
    return files::writeAtomically(folder / propertyListName, propertyListText(description));
}

files::FileResult DaemonService::unregister() const {
    if (!isPlainName(propertyListName)) {
        return files::FileResult::failure(EINVAL, "not a property list name: " + propertyListName);
    }
    const auto folder = paths::launchDaemonFolder();
    const auto unitName = unitNameOf(propertyListName);
    // The property list goes first, so the daemon stops counting as registered before its units
    // go. fs::remove with an error_code sets no error for a file that is already gone, and the
    // loop stops at the first real failure.
    for (const auto& file :
         {folder / propertyListName, folder / (unitName + ".socket"), folder / (unitName + ".service")}) {
        std::error_code error;
        fs::remove(file, error);
        if (error) {
            return files::FileResult::failure(error.value(),
                                              "cannot remove " + file.string() + ": " + error.message());
        }
    }
    return files::FileResult::success();
}

} // namespace halvern::launch
