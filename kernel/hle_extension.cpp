/*
 * Binds the functions that extension modules offer to library and NID pairs, and reports what
 * became of each one. Installation prints the modules, then either stops at the opt-out variable
 * or hands the registrar, wrapped in three callbacks, to the apply step. That step runs module by
 * module in table order, so an earlier module's binding decides what a later one may do with the
 * same pair. The resulting report feeds the summary and the import listing. The functions at the
 * end are what handlers call at run time, and they forward to the kernel, the log and the
 * environment.
 */
#include "kernel/hle_extension.h"

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "config/env.h"
#include "core/error.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/registrar.h"
#include "platform/line_writer.h"

namespace kelvane {

namespace {

constexpr const char* kNoExtensionsVariable = "NO_HLE_EXTENSIONS";
constexpr size_t kMaxGuestCallArguments = 8;

// Holds the one process-wide report function. Returning a reference lets the setter assign through
// it; it stays null until then, and installation tests for that.
HleExtensionKeyReport& key_report() {
    static HleExtensionKeyReport report = nullptr;
    return report;
}

const char* plural(uint64_t count, const char* one, const char* many) {
    return count == 1 ? one : many;
}

// The name that labels the function in reports and in the fallback's message.
// A name the module gives for a NID the table lacks joins the table, so that
// later messages about this NID use it too.
std::string report_name(ambrel::Runtime& runtime, const hle_extension::Function& function) {
    // Looked up before anything is added, so known tells whether the table itself had a name. When
    // both names exist the module's own is used for its reports and the table keeps its entry.
    const std::optional<std::string> known = runtime.nids().resolve(function.library, function.nid);
    if (!function.name.empty()) {
        if (!known.has_value()) {
            runtime.nids().add(function.library, function.nid, function.name);
        }
        return function.name;
    }
    return known.has_value() ? *known : ambrel::hex32(function.nid);
}

// What a pass-on handler gets as next when nothing was bound before it:
// behaves like a logging stub.
HleHandler nothing_behind(const std::string& library, const std::string& name) {
    // The label is built here and captured by value, because the handler outlives this call and
    // its reference parameters.
    const std::string label = library + "::" + name;
    return [label](ambrel::Runtime&, ambrel::AllegrexContext& context) {
        // The key includes the label, so each function logs separately. The message appears once,
        // but every call still finishes with 0.
        hle_extension::log_once("previous:" + label,
                                "[hle-extension] " + label + " passed on with nothing behind it");
        hle_extension::finish(context, 0);
    };
}

}  // namespace

std::optional<HleExtensionBinding> HleExtensionReport::find(const std::string& library,
                                                            uint32_t nid) const {
    // Searches backwards because a pair can have several bindings: a pass-on handler bound later
    // wraps the earlier one, and the last is the one the game reaches first.
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
        if (it->library == library && it->nid == nid) {
            return *it;
        }
    }
    return std::nullopt;
}

void set_hle_extension_key_report(HleExtensionKeyReport report) { key_report() = report; }

std::span<const HleExtensionModule> linked_hle_extensions() {
    return {};
}

HleExtensionReport install_linked_hle_extensions(ambrel::Runtime& runtime,
                                                 HleRegistrar& registrar) {
    return install_hle_extensions(runtime, registrar, linked_hle_extensions());
}

HleExtensionReport install_hle_extensions(ambrel::Runtime& runtime, HleRegistrar& registrar,
                                          std::span<const HleExtensionModule> modules) {
    HleExtensionReport report;
    if (modules.empty()) {
        return report;
    }
    print_hle_extension_modules(std::cout, modules);
    // Runs before the opt-out test below, so the key report is printed even when the modules end
    // up ignored.
    if (const HleExtensionKeyReport report_keys = key_report()) {
        report_keys(std::cout, modules);
    }

    // Only a null result lets the modules in; the text of a set variable is not looked at.
    if (env(kNoExtensionsVariable) == nullptr) {
        // The callbacks capture the registrar by reference, which is sound because the target is
        // used only during the apply call below.
        HleExtensionTarget target;
        target.has = [&registrar](const std::string& library, uint32_t nid) {
            return registrar.bound(library, nid);
        };
        target.register_handler = [&registrar](const std::string& library, uint32_t nid,
                                               HleHandler handler) {
            registrar.bind(library, nid, std::move(handler));
        };
        target.builtin = [&registrar](const std::string& library, uint32_t nid) {
            return registrar.bound_function(library, nid);
        };
        report = apply_hle_extensions(runtime, modules, target);
        print_hle_extension_summary(std::cout, report);
        std::cout.flush();
        return report;
    }

    // No register_functions is called on this path, so the report carries just the flag and the
    // module count. Its empty bindings also keep print_hle_extension_imports silent.
    report.ignored = true;
    report.module_count = modules.size();
    platform::print_line(std::cout, "HLE extensions: ", report.module_count,
                         plural(report.module_count, " module", " modules"), " linked, ignored (",
                         env_name(kNoExtensionsVariable), ")");
    std::cout.flush();
    return report;
}

// Modules and their functions are handled strictly in order. Handlers are registered as the loop
// goes, so when a faulty function throws, those bound before it stay bound and no report is
// returned.
HleExtensionReport apply_hle_extensions(ambrel::Runtime& runtime,
                                        std::span<const HleExtensionModule> modules,
                                        const HleExtensionTarget& target) {
    HleExtensionReport report;
    report.module_count = modules.size();
    // Which module bound each pair in this application.
    std::map<std::pair<std::string, uint32_t>, std::string> provided_by;

    for (const HleExtensionModule& module : modules) {
        const std::string module_name = module.name;
        // A fresh registry for each module, so that every function in it can be credited to that
        // module. A module without a register function still gets a summary, with zero counts.
        hle_extension::Registry registry;
        if (module.register_functions != nullptr) {
            module.register_functions(registry);
        }
        HleExtensionModuleSummary summary;
        summary.module = module_name;

        for (hle_extension::Function& function : registry.functions) {
            if (function.library.empty()) {
                throw ambrel::Error("HLE extension " + module_name + " added " +
                                    "a function without a library");
            }
            // Either kind of handler is enough; when both are present the pass-on branch below
            // takes precedence.
            if (!function.handler && !function.pass_on_handler) {
                throw ambrel::Error("HLE extension " + module_name + " added " +
                                    function.library + " " + ambrel::hex32(function.nid) +
                                    " without a handler");
            }
            const std::string name = report_name(runtime, function);
            const std::pair<std::string, uint32_t> pair{function.library, function.nid};
            // Asked before this function is registered, since the answer must describe what was
            // there earlier.
            const bool has = target.has(function.library, function.nid);
            const auto earlier = provided_by.find(pair);

            // A pass-on handler is never skipped: it keeps what it wraps reachable, so it needs no
            // override mark and may also wrap another module's binding.
            if (function.pass_on_handler) {
                std::string passes_to;
                if (earlier != provided_by.end()) {
                    passes_to = earlier->second;
                } else if (has) {
                    passes_to = "the built-in";
                } else {
                    passes_to = "nothing (a logging stub's behaviour)";
                }
                // Must be fetched before the registration below; afterwards the pair would yield
                // the new handler, which would then pass calls on to itself.
                HleHandler next = target.builtin(function.library, function.nid);
                if (!next) {
                    next = nothing_behind(function.library, name);
                }
                // The wrapper owns both handlers, so the one it replaces stays alive for as long
                // as the wrapper is bound.
                target.register_handler(
                    function.library, function.nid,
                    [pass_on = std::move(function.pass_on_handler), next = std::move(next)](
                        ambrel::Runtime& rt, ambrel::AllegrexContext& context) {
                        pass_on(rt, context, next);
                    });
                const bool overrides = has || earlier != provided_by.end();
                // The wrapping module now counts as the provider. If A fills a pair and B wraps
                // it, B's binding says it passes to A, and a third module's plain handler is
                // refused as already provided by B.
                provided_by[pair] = module_name;
                report.bindings.push_back({function.library, function.nid, name, module_name,
                                           overrides, std::move(passes_to)});
                ++summary.functions;
                summary.overriding += overrides ? 1 : 0;
                continue;
            }

            std::string reason;
            // Tested before the override mark: overrides_builtin lets a handler replace a
            // built-in, but not what another module of this run has bound. Between two plain
            // handlers for one pair, the first module wins.
            if (earlier != provided_by.end()) {
                reason = "already provided by " + earlier->second;
            } else if (!has || function.overrides_builtin) {
                target.register_handler(function.library, function.nid,
                                        std::move(function.handler));
                provided_by[pair] = module_name;
                // The empty last field marks a plain handler; the printing functions tell it from
                // a pass-on handler by that.
                report.bindings.push_back(
                    {function.library, function.nid, name, module_name, has, std::string()});
                ++summary.functions;
                summary.overriding += has ? 1 : 0;
                continue;
            } else {
                reason = "implemented by the program; not marked as an override";
            }
            report.skips.push_back(
                {function.library, function.nid, name, module_name, std::move(reason)});
            ++summary.not_used;
        }
        report.modules.push_back(std::move(summary));
    }
    return report;
}

void print_hle_extension_modules(std::ostream& out, std::span<const HleExtensionModule> modules) {
    for (const HleExtensionModule& module : modules) {
        out << "HLE extension: " << module.name;
        if (module.qualifier != nullptr && module.qualifier[0] != '\0') {
            out << ' ' << module.qualifier;
        }
        out << " (" << (module.description != nullptr ? module.description : "") << ")\n";
    }
}

void print_hle_extension_summary(std::ostream& out, const HleExtensionReport& report) {
    for (const HleExtensionModuleSummary& summary : report.modules) {
        // With 3 functions bound, 1 of them overriding and 1 skipped, this prints "3 functions (1
        // overriding built-ins, 1 not used)". Skipped functions are not part of the first number.
        out << "HLE extensions: " << summary.functions
            << plural(summary.functions, " function", " functions") << " (" << summary.overriding
            << " overriding built-ins";
        if (summary.not_used != 0) {
            out << ", " << summary.not_used << " not used";
        }
        out << ") from " << summary.module << '\n';
    }
    for (const HleExtensionBinding& binding : report.bindings) {
        const std::string label = binding.library + "::" + binding.name;
        // Tested before overrides, because a pass-on binding usually has both set and should be
        // described as wrapping. A plain handler that fills a gap matches neither test and gets no
        // line.
        if (!binding.passes_to.empty()) {
            out << "[hle-extension] " << label << " is " << binding.module
                << "'s, passing what it does not handle to " << binding.passes_to << '\n';
        } else if (binding.overrides) {
            out << "[hle-extension] " << label << " is " << binding.module
                << "'s, overriding the built-in\n";
        }
    }
    for (const HleExtensionSkip& skip : report.skips) {
        out << "[hle-extension] " << skip.library << "::" << skip.name << " from " << skip.module
            << " not used: " << skip.reason << '\n';
    }
}

void print_hle_extension_imports(std::ostream& out, const HleExtensionReport& report,
                                 std::span<const ambrel::PspImport> imports) {
    if (report.bindings.empty()) {
        return;
    }
    // A set: an import listed twice, or two imports of one pair, give one line.
    std::set<std::string> lines;
    for (const ambrel::PspImport& import : imports) {
        // Matches by library and NID; the printed name comes from the binding, not from the
        // import.
        const std::optional<HleExtensionBinding> binding = report.find(import.module, import.nid);
        if (!binding.has_value()) {
            continue;
        }
        std::string line = import.module + "::" + binding->name + "  " + binding->module;
        if (!binding->passes_to.empty()) {
            line += " (wraps " + binding->passes_to + ")";
        } else if (binding->overrides) {
            line += " (overrides the built-in)";
        } else {
            line += " (fills in)";
        }
        lines.insert(std::move(line));
    }
    // The count is of distinct lines, so the set has to be complete first. It also makes the
    // output sorted, whatever the order of the imports.
    out << "Imports served by HLE extensions: " << lines.size() << '\n';
    for (const std::string& line : lines) {
        out << "    " << line << '\n';
    }
}

GuestCallArguments guest_call_arguments(std::span<const uint32_t> args) {
    // The limit equals the size of the args array, which keeps the copy below within bounds; the
    // two must change together.
    if (args.size() > kMaxGuestCallArguments) {
        throw ambrel::Error("A call into the game takes at most " +
                            std::to_string(kMaxGuestCallArguments) + " arguments, not " +
                            std::to_string(args.size()));
    }
    GuestCallArguments packed;
    for (size_t i = 0; i < args.size(); ++i) {
        packed.args[i] = args[i];
    }
    packed.count = static_cast<uint32_t>(args.size());
    return packed;
}

namespace hle_extension {

void finish(ambrel::AllegrexContext& context, uint32_t value) {
    kernel().finish(context, value);
}

void finish64(ambrel::AllegrexContext& context, uint64_t value) {
    kernel().finish64(context, value);
}

uint64_t now_us() {
    return kernel().clock_us;
}

void wait_host(ambrel::AllegrexContext& context, std::optional<uint64_t> timeout_us,
               std::function<std::optional<uint32_t>(bool timed_out)> poll) {
    kernel().wait_host(context, timeout_us, std::move(poll), false);
}

void delay(ambrel::AllegrexContext& context, uint64_t microseconds, uint32_t value) {
    kernel().delay_current(context, microseconds, value);
}

// The arguments are packed first, so too many of them throw before the kernel is asked to do
// anything.
void call_guest(ambrel::AllegrexContext& context, uint32_t function,
                std::span<const uint32_t> args,
                std::function<void(ambrel::AllegrexContext&, uint32_t v0)> continuation) {
    const GuestCallArguments packed = guest_call_arguments(args);
    kernel().call_guest(context, function, packed.args, std::move(continuation), packed.count);
}

void queue_guest_call(uint32_t function, std::span<const uint32_t> args,
                      std::function<void(uint32_t v0)> completion) {
    const GuestCallArguments packed = guest_call_arguments(args);
    InterruptCall call;
    call.handler = function;
    // Copies all eight slots, including the zeros past the count; arg_count tells how many were
    // given.
    for (size_t i = 0; i < packed.args.size(); ++i) {
        call.args[i] = packed.args[i];
    }
    call.arg_count = packed.count;
    call.continuation = std::move(completion);
    kernel().queue_interrupt(std::move(call));
}

int current_thread_id() {
    const Kernel& k = kernel();
    return k.in_interrupt ? 0 : k.current_thread;
}

void log_once(std::string_view key, std::string_view text) {
    // The qualification is needed: an unqualified log_once would find this function again and
    // recurse. A key such as "previous:lib::name" becomes "hle-extension:previous:lib::name".
    kelvane::log_once("hle-extension:" + std::string(key), std::string(text));
}

const char* env(const char* name) {
    // Qualified for the same reason as in log_once: a plain env here would call itself.
    return kelvane::env(name);
}

}  // namespace hle_extension

}  // namespace kelvane
