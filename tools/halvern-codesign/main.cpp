// halvern-codesign: makes signing keys, signs executables and application bundles, and checks
// and shows their signatures against the trust folder of platform/paths.
//
//     halvern-codesign keygen --private KEY --public KEY.pub
//     halvern-codesign sign [--key KEY] --identifier ID [--team TEAM] PATH
//     halvern-codesign verify [--requirement TEXT] PATH
//     halvern-codesign display PATH
//
// Exit status: 0 done (verify: valid and satisfied), 1 failed, 2 wrong usage.

#include "platform/codesign/Requirement.h"
#include "platform/codesign/RuntimeIntegrity.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/SigningKey.h"
#include "platform/codesign/StaticCode.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace halvern::codesign;

// Exit statuses shared by the commands; success is a literal 0 returned by each command itself.
constexpr int failed = 1;
constexpr int wrongUsage = 2;

// Always prints all four forms, whichever command was misused, and returns 2 so a caller can write
// return usage().
int usage() {
    std::cerr << "usage: halvern-codesign keygen --private KEY --public KEY.pub\n"
                 "       halvern-codesign sign [--key KEY] --identifier ID [--team TEAM] PATH\n"
                 "       halvern-codesign verify [--requirement TEXT] PATH\n"
                 "       halvern-codesign display PATH\n";
    return wrongUsage;
}

// Options of the form --name VALUE, then the operands. Nothing when an option is unknown,
// repeated or lacks its value.
struct Arguments {
    // The transparent std::less<> comparator lets option() look up a string_view without building
    // a std::string.
    std::map<std::string, std::string, std::less<>> options;
    std::vector<std::string> operands;

    // Copies the value out. A missing option gives nullopt, which commands use both to reject a
    // required option and to pass an optional one such as the team on.
    std::optional<std::string> option(std::string_view name) const {
        const auto found = options.find(name);
        return found == options.end() ? std::nullopt : std::optional(found->second);
    }
};

// Operands may come before, between or after options. An option's value is simply the next word,
// even one starting with "--". Example: {"--identifier","a","--identifier","b",path} fails on the
// second --identifier.
std::optional<Arguments> parse(const std::vector<std::string>& words,
                               const std::vector<std::string_view>& known) {
    Arguments arguments;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& word = words[i];
        if (word.starts_with("--")) {
            const auto name = word.substr(2);
            // Refused: a name not in this command's list, an option that is the last word and so
            // has no value, or a name already given.
            if (std::find(known.begin(), known.end(), name) == known.end() || i + 1 == words.size() ||
                arguments.options.contains(name)) {
                return std::nullopt;
            }
            // ++i consumes the value, so the loop does not treat it as an operand.
            arguments.options.emplace(name, words[++i]);
        } else {
            arguments.operands.push_back(word);
        }
    }
    return arguments;
}

// subject is whatever the failure concerns (a key file, a path or the command name). Returns 1.
int fail(std::string_view subject, Status status) {
    std::cerr << "halvern-codesign: " << subject << ": " << describe(status) << "\n";
    return failed;
}

// Needs both file options and no operands. The key is generated before anything is written, and
// the private file is written first, so a failure there leaves the public file unwritten.
int keygen(const Arguments& arguments) {
    const auto privateFile = arguments.option("private");
    const auto publicFile = arguments.option("public");
    if (!privateFile || !publicFile || !arguments.operands.empty()) {
        return usage();
    }
    const auto key = SigningKey::generate();
    if (!key) {
        return fail("keygen", Status::keyFailed);
    }
    if (const auto status = key->writePrivateKey(*privateFile); status != Status::success) {
        return fail(*privateFile, status);
    }
    if (const auto status = key->writePublicKey(*publicFile); status != Status::success) {
        return fail(*publicFile, status);
    }
    return 0;
}

// Without --key, the key stays empty and signCode is given none, which the message below calls an
// ad hoc signature. A team given without a key is rejected as usage (2), not as a failure.
int sign(const Arguments& arguments) {
    const auto identifier = arguments.option("identifier");
    if (!identifier || arguments.operands.size() != 1) {
        return usage();
    }
    const auto& path = arguments.operands.front();
    std::optional<SigningKey> key;
    if (const auto keyFile = arguments.option("key")) {
        key = SigningKey::readPrivateKey(*keyFile);
        if (!key) {
            return fail(*keyFile, Status::keyFailed);
        }
    } else if (arguments.option("team")) {
        std::cerr << "halvern-codesign: an ad hoc signature has no team; give --key\n";
        return wrongUsage;
    }
    const auto status = signCode(path, SigningIdentity{*identifier, arguments.option("team")}, key);
    return status == Status::success ? 0 : fail(path, status);
}

// The requirement is parsed before the path is opened, so malformed text fails with 1 whatever the
// path is. Without one, a null pointer is passed and only the signature's validity is checked.
int verify(const Arguments& arguments) {
    if (arguments.operands.size() != 1) {
        return usage();
    }
    const auto& path = arguments.operands.front();
    std::optional<Requirement> requirement;
    if (const auto text = arguments.option("requirement")) {
        requirement = Requirement::createWithString(*text);
        if (!requirement) {
            std::cerr << "halvern-codesign: the requirement does not parse\n";
            return failed;
        }
    }
    const auto code = StaticCode::createWithPath(path);
    if (!code) {
        return fail(path, code.status);
    }
    const auto status = code->checkValidity(ValidityFlags::none, requirement ? &*requirement : nullptr);
    if (status != Status::success) {
        return fail(path, status);
    }
    std::cout << path << ": valid" << (requirement ? " and satisfies the requirement" : "") << "\n";
    return 0;
}

// Ad hoc is tested first, so such a signature never shows an anchor name.
std::string_view anchorText(const SigningInformation& information) {
    if (information.isAdHoc) {
        return "ad hoc";
    }
    return information.anchor == Anchor::none ? "untrusted" : toText(information.anchor);
}

// The empty option list given to parse already rejects any option; only the operand count can
// still be wrong here.
int display(const Arguments& arguments) {
    if (arguments.operands.size() != 1 || !arguments.options.empty()) {
        return usage();
    }
    const auto& path = arguments.operands.front();
    const auto code = StaticCode::createWithPath(path);
    if (!code) {
        return fail(path, code.status);
    }
    const auto information = code->signingInformation();
    if (!information) {
        return fail(path, Status::readFailed);
    }
    // Code with no identifier is reported as a failure, with its validity status as the reason.
    if (!information->identifier) {
        return fail(path, information->validity);
    }
    // Absent values print as "not set" (team) or nothing (digest). Validity is printed even when
    // it is not valid, so display succeeds on modified code.
    std::cout << "Path: " << code->path().string() << "\n"
              << "Executable: " << code->mainExecutable().string() << "\n"
              << "Identifier: " << *information->identifier << "\n"
              << "TeamIdentifier: " << information->teamIdentifier.value_or("not set") << "\n"
              << "Anchor: " << anchorText(*information) << "\n"
              << "Digest: " << information->digest.value_or("") << "\n"
              << "Validity: " << describe(information->validity) << "\n";
    if (information->designatedRequirement) {
        std::cout << "DesignatedRequirement: " << information->designatedRequirement->text() << "\n";
    }
    return 0;
}

} // namespace

// The first word picks the command. The remaining words are parsed against that command's option
// names, and an unknown command or bad options exit with 2.
int main(int argc, char** argv) {
    // Before anything else: no process of the same user may attach.
    halvern::codesign::makeProcessNonDumpable();
    if (argc < 2) {
        return usage();
    }
    const std::string_view command = argv[1];
    const std::vector<std::string> words(argv + 2, argv + argc);
    struct Command {
        std::vector<std::string_view> options;
        int (*run)(const Arguments&);
    };
    // Each command lists the option names parse will accept for it, along with the function that
    // runs it.
    const std::map<std::string_view, Command> commands = {
        {"keygen", {{"private", "public"}, keygen}},
        {"sign", {{"key", "identifier", "team"}, sign}},
        {"verify", {{"requirement"}, verify}},
        {"display", {{}, display}},
    };
    const auto found = commands.find(command);
    if (found == commands.end()) {
        return usage();
    }
    const auto arguments = parse(words, found->second.options);
    if (!arguments) {
        return usage();
    }
    // The command's return value is the process exit status.
    return found->second.run(*arguments);
}
