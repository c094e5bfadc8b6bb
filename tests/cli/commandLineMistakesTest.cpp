// What users of MRtrix3 and ANTs, and anyone in a hurry, type: a mistyped
// option or command is refused with the close names (exit 2, nothing
// written), MRtrix3's single-dash forms are blocknlm's where they mean the
// same and refused with the right name where they do not, never split into
// short flags, and the words of a choice are taken in any case. Each
// command's help speaks only of that command.
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cliRun.h"

namespace blocknlm::clitest {
namespace {

class CommandLine : public Cli {
protected:
    // "@name" is the file name in the test's folder, and so is it after "=".
    std::vector<std::string> expanded(const std::vector<std::string>& arguments) const {
        std::vector<std::string> words;
        for (const std::string& word : arguments) {
            const std::size_t at = word.rfind('@', 0) == 0 ? 0 : word.find("=@");
            words.push_back(at == std::string::npos ? word
                            : at == 0               ? path(word.substr(1))
                                                    : word.substr(0, at + 1) + path(word.substr(at + 2)));
        }
        return words;
    }

    // An image the noise can be estimated on, and a ball mask on its grid.
    void writeInputs() {
        const OwnedVolume volume = blocknlm::testing::structuredVolume(24, 22, 20, 2.0, 91);
        RawNifti1({24, 22, 20}, volume.samples).write(path("in.nii"));
        std::vector<double> mask;
        for (int z = 0; z < 20; ++z)
            for (int y = 0; y < 22; ++y)
                for (int x = 0; x < 24; ++x)
                    mask.push_back((x - 12) * (x - 12) + (y - 11) * (y - 11) + (z - 10) * (z - 10) < 64 ? 1.0 : 0.0);
        RawNifti1({24, 22, 20}, mask).write(path("mask.nii"));
    }
};

TEST_F(CommandLine, MistakesAreRefusedWithWhatToTypeInstead) {
    writeInputs();
    const std::vector<std::string> before = files();
    struct Mistake {
        const char* what;
        std::vector<std::string> arguments;
        const char* says;
        const char* neverSays;  // "" for nothing in particular
    };
    const Mistake mistakes[] = {
        // Typos, over the command's own options.
        {"a letter left out", {"denoise", "@in.nii", "@out.nii", "--stregth", "2"},
         "--stregth is not an option of blocknlm denoise; did you mean --strength?", ""},
        {"two letters swapped", {"denoise", "@in.nii", "@out.nii", "--noise-levle", "map"},
         "did you mean --noise-level?", ""},
        {"underscores and capitals", {"denoise", "@in.nii", "@out.nii", "--Search_Radius", "3"},
         "did you mean --search-radius?", ""},
        {"a name begun", {"denoise", "@in.nii", "@out.nii", "--sigma", "@s.nii"}, "did you mean --sigma-map?", ""},
        {"a typo in noise", {"noise", "@in.nii", "--mapp", "@map.nii"}, "did you mean --map?", ""},
        {"a typo in phantom", {"phantom", "@p.nii", "--sede", "3"}, "did you mean --seed?", ""},
        {"another command's option", {"psnr", "@in.nii", "@in.nii", "--strength", "2"},
         "--strength is not an option of blocknlm psnr (blocknlm psnr --help lists them)", "did you mean"},
        {"nothing close", {"denoise", "@in.nii", "@out.nii", "--frobnicate"}, "(blocknlm denoise --help lists them)",
         "did you mean"},
        {"a command's option before the command", {"--strength", "2", "denoise", "@in.nii", "@out.nii"},
         "give it after the command's name", ""},
        {"blocknlm's own option after a command", {"denoise", "@in.nii", "@out.nii", "--version"},
         "--version is an option of blocknlm itself, not of its commands: blocknlm --version", ""},
        // Typos, over the commands.
        {"a command misspelt", {"denoize", "@in.nii", "@out.nii"}, "unknown command 'denoize'; did you mean denoise?",
         ""},
        {"a command's letters swapped", {"psrn", "@in.nii", "@in.nii"}, "did you mean psnr?", ""},
        {"a command with nothing close", {"frobnicate"},
         "unknown command 'frobnicate'; the commands are denoise, bids, noise, phantom and psnr", "did you mean"},
        // MRtrix3's single-dash words: never split into short flags.
        {"-quiet misspelt", {"denoise", "@in.nii", "@out.nii", "-quite"},
         "-quite is not an option of blocknlm denoise; did you mean --quiet?", "-uite"},
        {"a word that starts with a short option", {"denoise", "@in.nii", "@out.nii", "-stregth", "2"},
         "did you mean --strength?", "--search-radius"},
        {"-quiet where there is no --quiet", {"phantom", "@p.nii", "-quiet"},
         "-quiet is not an option of blocknlm phantom", "-uiet"},
        {"-force where nothing is written", {"psnr", "@in.nii", "@in.nii", "-force"},
         "-force is not an option of blocknlm psnr", ""},
        {"-nthreads 0, no threading in MRtrix3", {"denoise", "@in.nii", "@out.nii", "-nthreads", "0"},
         "-nthreads 0 means no threading in MRtrix3, but 0 threads means all available cores in blocknlm", ""},
        {"-nthreads=0", {"denoise", "@in.nii", "@out.nii", "-nthreads=0"}, "give -nthreads 1 (or --threads 1)", ""},
        {"-info", {"denoise", "@in.nii", "@out.nii", "-info"}, "-info is MRtrix's spelling", "-nfo"},
        {"-info where nothing is said", {"psnr", "@in.nii", "@in.nii", "-info"}, "has no messages to turn up or down",
         ""},
        {"dwidenoise's -noise, its noise map", {"denoise", "@in.nii", "@out.nii", "-noise", "@sigma.nii"},
         "blocknlm writes the noise map with --sigma-map PATH", ""},
        {"-noise in noise", {"noise", "@in.nii", "-noise", "@sigma.nii"}, "writes the noise map with --map PATH", ""},
        {"dwidenoise's -extent", {"denoise", "@in.nii", "@out.nii", "-extent", "5,5,5"}, "--patch-radius", ""},
        {"-config", {"denoise", "@in.nii", "@out.nii", "-config", "NumberOfThreads", "4"},
         "reads no configuration file", ""},
        // Choices: any case is taken, so a word that is none of them is
        // quoted as typed.
        {"a noise model that is none", {"denoise", "@in.nii", "@out.nii", "--noise", "Poisson"},
         "--noise must be auto, rician or gaussian, not 'Poisson'", ""},
        {"a datatype that is none", {"denoise", "@in.nii", "@out.nii", "--datatype", "Float16"},
         "--datatype must be float32, float64 or input, not 'Float16'", ""},
        {"a noise profile that is none", {"phantom", "@p.nii", "--noise-profile", "Falling"},
         "--noise-profile must be uniform or rising, not 'Falling'", ""},
        // An option's value is the user's, whatever it looks like.
        {"a value like an MRtrix word", {"denoise", "@in.nii", "@out.nii", "--strength", "-quiet"},
         "--strength must be a positive number or auto, not '-quiet'", ""},
    };
    for (const Mistake& mistake : mistakes) {
        const RunResult result = run(expanded(mistake.arguments));
        EXPECT_EQ(result.status, 2) << mistake.what << ": " << result.errors;
        EXPECT_NE(result.errors.find(mistake.says), std::string::npos) << mistake.what << ": " << result.errors;
        if (*mistake.neverSays) {
            EXPECT_EQ(result.errors.find(mistake.neverSays), std::string::npos)
                << mistake.what << ": " << result.errors;
        }
        EXPECT_EQ(files(), before) << mistake.what;
    }
}

// Each spelling writes the very samples of blocknlm's own: the same options
// were taken, none dropped or read as another.
TEST_F(CommandLine, MrtrixFormsAndChoicesInAnyCaseRunAsBlocknlmsOwn) {
    writeInputs();
    const std::vector<std::string> own{"--strength", "auto", "--noise", "rician", "--noise-level", "global",
                                       "--datatype", "float64", "--threads", "2", "--quiet", "--mask", "@mask.nii",
                                       "-s", "2"};
    struct Spelling {
        const char* what;
        std::vector<std::string> options;
    };
    const Spelling spellings[] = {
        {"MRtrix3's single dash", {"-strength", "auto", "--noise", "rician", "-noise-level", "global", "-datatype",
                                   "float64", "-nthreads", "2", "-quiet", "-mask", "@mask.nii", "-search-radius", "2"}},
        {"MRtrix3's single dash with =", {"-nthreads=2", "-quiet", "-mask=@mask.nii", "-datatype=float64",
                                          "--noise=rician", "-noise-level=global", "-s", "2"}},
        {"ANTs' capitals", {"--strength", "AUTO", "--noise", "Rician", "--noise-level", "Global", "--datatype",
                            "Float64", "-j", "2", "-q", "-x", "@mask.nii", "-s", "2"}},
        {"all capitals", {"--noise", "RICIAN", "--noise-level", "GLOBAL", "--datatype", "FLOAT64", "-j2", "-qx",
                          "@mask.nii", "-s2"}},
    };
    const auto denoise = [&](const std::string& output, const std::vector<std::string>& options) {
        std::vector<std::string> arguments{"denoise", "@in.nii", output};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return run(expanded(arguments));
    };
    const RunResult reference = denoise("@own.nii", own);
    ASSERT_EQ(reference.status, 0) << reference.errors;
    for (const Spelling& spelling : spellings) {
        const std::string output = std::string("@") + spelling.what + ".nii";
        const RunResult result = denoise(output, spelling.options);
        ASSERT_EQ(result.status, 0) << spelling.what << ": " << result.errors;
        EXPECT_EQ(result.errors, "") << spelling.what << " was not quiet";
        EXPECT_TRUE(sampleBytes(path(output.substr(1))) == sampleBytes(path("own.nii"))) << spelling.what;
    }
    // -force replaces an OUTPUT as --force does.
    writeText(path("taken.nii"), "precious");
    std::vector<std::string> forced = own;
    forced.push_back("-force");
    ASSERT_EQ(denoise("@taken.nii", forced).status, 0);
    EXPECT_TRUE(sampleBytes(path("taken.nii")) == sampleBytes(path("own.nii")));
    // The other commands' choices, and MRtrix3's -help and -version.
    ASSERT_EQ(run(expanded({"noise", "@in.nii", "--noise", "gaussian"})).status, 0);
    const std::string gaussian = run(expanded({"noise", "@in.nii", "--noise", "gaussian"})).output;
    EXPECT_EQ(run(expanded({"noise", "@in.nii", "--noise", "Gaussian"})).output, gaussian);
    ASSERT_EQ(run(expanded({"phantom", "@rising.nii", "--size", "8,9,10", "--noise-profile", "rising"})).status, 0);
    ASSERT_EQ(run(expanded({"phantom", "@Rising.nii", "--size", "8,9,10", "--noise-profile", "Rising"})).status, 0);
    EXPECT_TRUE(sampleBytes(path("rising.nii")) == sampleBytes(path("Rising.nii")));
    const RunResult version = run({"-version"});
    EXPECT_EQ(version.status, 0) << version.errors;
    EXPECT_EQ(version.output, run({"--version"}).output);
    const RunResult help = run({"denoise", "-help"});
    EXPECT_EQ(help.status, 0) << help.errors;
    EXPECT_EQ(help.output, run({"denoise", "--help"}).output);
}

// The records say what was run in blocknlm's words, whatever the capitals:
// a sidecar's options are compared with a rerun's, and auto is auto.
TEST_F(CommandLine, ChoicesInAnyCaseAreRecordedAsBlocknlmSpellsThem) {
    writeInputs();
    const RunResult batch = run(expanded({"denoise", "@in.nii", "--output-dir", "@out", "--json", "--noise", "RICIAN",
                                          "--noise-level", "Global", "--datatype", "Float64", "-q"}));
    ASSERT_EQ(batch.status, 0) << batch.errors;
    const std::string sidecar = readText(path("out/in_desc-denoised.json"));
    for (const char* part : {"\"Noise\": \"rician\"", "\"NoiseLevel\": \"global\"", "\"Datatype\": \"float64\""})
        EXPECT_NE(sidecar.find(part), std::string::npos) << part << " in " << sidecar;
    const RunResult map = run(expanded({"noise", "@in.nii", "--noise", "AUTO", "--map", "@map.nii"}));
    ASSERT_EQ(map.status, 0) << map.errors;
    EXPECT_NE(readText(path("map.nii")).find("\"NoiseModelChosenAutomatically\": true"), std::string::npos);
}

// The words of a help's exit codes: the codes, the options and the
// upper-case names (INPUT, REFERENCE) they speak of.
struct ExitCodesFooter {
    std::vector<std::string> codes;
    std::set<std::string> options, names;
};

ExitCodesFooter footerOf(const std::string& footer) {
    ExitCodesFooter read;
    std::stringstream parts(footer.substr(std::string("Exit codes: ").size()));
    for (std::string part; std::getline(parts, part, ';');)
        read.codes.push_back(part.substr(part.find_first_not_of(' '), part.find(' ', 1) - part.find_first_not_of(' ')));
    const std::regex option("--[a-z][a-z-]*[a-z]"), name("\\b[A-Z][A-Z_]{2,}\\b");
    for (auto it = std::sregex_iterator(footer.begin(), footer.end(), option); it != std::sregex_iterator(); ++it)
        read.options.insert(it->str());
    for (auto it = std::sregex_iterator(footer.begin(), footer.end(), name); it != std::sregex_iterator(); ++it)
        read.names.insert(it->str());
    return read;
}

// The long options a help lists, each line's first word: "-j,--threads,--nthreads INT=0".
std::set<std::string> listedOptions(const std::string& help) {
    std::set<std::string> options;
    std::stringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        std::stringstream names(line.substr(2, line.find(' ', 2) - 2));
        for (std::string each; std::getline(names, each, ',');)
            if (each.rfind("--", 0) == 0) options.insert(each);
    }
    return options;
}

TEST_F(CommandLine, EachCommandsHelpListsOnlyItsOwnExitCodes) {
    struct Command {
        const char* name;
        std::vector<std::string> codes;
    };
    const Command commands[] = {
        {"denoise", {"0", "2", "3", "4", "5", "6", "128+N"}},
        {"noise", {"0", "2", "3", "4", "5", "128+N"}},        // one image, no threads of its own
        {"phantom", {"0", "2", "4", "5", "128+N"}},           // reads no file
        {"psnr", {"0", "2", "3", "4", "5", "128+N"}},         // writes only its number
        {"bids", {"0", "2", "3", "4", "5", "6", "128+N"}},
    };
    for (const Command& command : commands) {
        const RunResult help = run({command.name, "--help"});
        ASSERT_EQ(help.status, 0) << command.name << ": " << help.errors;
        const std::size_t at = help.output.find("Exit codes: ");
        ASSERT_NE(at, std::string::npos) << command.name << ": " << help.output;
        const std::string before = help.output.substr(0, at);
        const ExitCodesFooter footer = footerOf(help.output.substr(at, help.output.find("\n\n", at) - at));
        EXPECT_EQ(footer.codes, command.codes) << command.name;
        const std::set<std::string> own = listedOptions(before);
        for (const std::string& option : footer.options)
            EXPECT_TRUE(own.count(option)) << command.name << "'s exit codes speak of " << option << ", not its own";
        for (const std::string& name : footer.names)
            EXPECT_TRUE(std::regex_search(before, std::regex("\\b" + name + "\\b")))
                << command.name << "'s exit codes speak of " << name << ", which its help does not name";
    }
}

}  // namespace
}  // namespace blocknlm::clitest
