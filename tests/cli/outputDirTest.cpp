// denoise INPUT... --output-dir DIR: DIR and its folders made as needed,
// the BIDS folders of the inputs mirrored, and --json as a sidecar beside
// each output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/bids/bidsFixture.h"

namespace blocknlm::clitest {
namespace {

class OutputDir : public BidsDataset {};

TEST_F(OutputDir, MakesItsFoldersMirrorsBidsInputsAndWritesASidecarBesideEachOutput) {
    phantom("brain.nii", "7");
    // A name that leads back into the dataset: mirrored from its folders,
    // named in the sidecar by its absolute, normal path.
    const std::string first = path("ds/sub-01/../sub-01/anat/sub-01_T1w.nii.gz");
    const std::string second = path("ds/sub-02/ses-1/anat/sub-02_ses-1_T2w.nii.gz");
    const std::string flat = path("brain.nii");
    // --json takes no PATH here: the input after it is an input where it stands.
    const RunResult result = run({"denoise", "--output-dir", path("new/deep/out"), "--json", first, second, flat,
                                  "--strength", "3", "-j", "2"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::string out = path("new/deep/out");
    EXPECT_EQ(filesOf(treeOf(out)),
              (std::vector<std::string>{"brain_desc-denoised.json", "brain_desc-denoised.nii",
                                        "sub-01/anat/sub-01_desc-denoised_T1w.json",
                                        "sub-01/anat/sub-01_desc-denoised_T1w.nii.gz",
                                        "sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T2w.json",
                                        "sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T2w.nii.gz"}));
    // The table in the order given.
    const std::size_t rowOfFirst = result.output.find("\n" + first + " ");
    const std::size_t rowOfSecond = result.output.find("\n" + second + " ");
    const std::size_t rowOfFlat = result.output.find("\n" + flat + " ");
    EXPECT_TRUE(rowOfFirst < rowOfSecond && rowOfSecond < rowOfFlat && rowOfFlat != std::string::npos) << result.output;

    const struct {
        std::string input, output, source, extension;  // the input's extension, kept
    } written[] = {
        {first, out + "/sub-01/anat/sub-01_desc-denoised_T1w", path("ds/sub-01/anat/sub-01_T1w.nii.gz"), ".nii.gz"},
        {second, out + "/sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T2w", second, ".nii.gz"},
        {flat, out + "/brain_desc-denoised", flat, ".nii"},
    };
    for (const auto& file : written) {
        const std::optional<JsonValue> sidecar = readJson(file.output + ".json");
        ASSERT_TRUE(sidecar) << file.output;
        EXPECT_EQ(textsOf(sidecar->find("Sources")), std::vector<std::string>{file.source}) << file.output;
        const JsonValue* requested = sidecar->find("RequestedOptions");
        ASSERT_NE(requested, nullptr) << file.output;
        EXPECT_EQ(requested->find("Strength")->number, 3.0);
        const JsonValue* sources = sidecar->find("SourceFiles");
        ASSERT_TRUE(sources && sources->items.size() == 1) << file.output;
        EXPECT_EQ(*sources->items[0].findText("Name"), file.source);
        ASSERT_EQ(run({"denoise", file.input, path("alone.nii.gz"), "--strength", "3", "-j", "1", "-q"}).status, 0);
        EXPECT_EQ(storedSamples(file.output + file.extension), storedSamples(path("alone.nii.gz"))) << file.output;
        unlink(path("alone.nii.gz").c_str());
    }

    // What exists is still refused without --force, its sidecar too.
    unlink((out + "/brain_desc-denoised.nii").c_str());
    const RunResult again = run({"denoise", flat, "--output-dir", out, "--json", "-q"});
    EXPECT_EQ(again.status, 4) << again.errors;
    EXPECT_NE(again.errors.find("the output '" + out + "/brain_desc-denoised.json' of '" + flat +
                                "' exists; remove it, choose another name, or give --force"),
              std::string::npos) << again.errors;
    EXPECT_EQ(run({"denoise", flat, "--output-dir", out, "--json", "-q", "--force"}).status, 0);
}

TEST_F(OutputDir, ASidecarPathIsForOneFileAlone) {
    phantom("brain.nii", "7");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string messagePart;
    } cases[] = {
        {"a PATH with --output-dir", {"denoise", path("brain.nii"), "--output-dir", path("out"), "--json", path("s.json")},
         "--json takes no PATH with --output-dir: each output's sidecar is written beside it, as <output name>.json; "
         "leave out '" + path("s.json") + "'"},
        {"no PATH with INPUT OUTPUT", {"denoise", path("brain.nii"), path("o.nii"), "--json"},
         "--json needs a PATH ending in .json with INPUT OUTPUT; it takes none only with --output-dir"},
    };
    const std::vector<std::string> entries = files();
    for (const auto& c : cases) {
        const RunResult result = run(c.arguments);
        EXPECT_EQ(result.status, 2) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        EXPECT_EQ(files(), entries) << c.name;
    }
}

// --output-dir and bids name the outputs of one dataset alike, folders,
// entities and extensions: the derivative of either is the other's.
TEST_F(OutputDir, NamesEveryImageAsTheBidsAppDoes) {
    ASSERT_EQ(bids("derivative", {"--strength", "3", "-j", "2", "-q"}).status, 0);
    std::vector<std::string> images;
    for (const std::string& name : filesOf(treeOf(path("ds"))))
        if (name.find("/anat/") != std::string::npos && name.find("_T") != std::string::npos &&
            name.find(".nii") != std::string::npos)
            images.push_back(path("ds/" + name));
    std::vector<std::string> arguments{"denoise", "--output-dir", path("batch"), "--json"};
    arguments.insert(arguments.end(), images.begin(), images.end());
    for (const char* option : {"--strength", "3", "-j", "2", "-q"}) arguments.push_back(option);
    ASSERT_EQ(run(arguments).status, 0);
    std::vector<std::string> fromBids = filesOf(treeOf(path("derivative")));
    std::erase(fromBids, "dataset_description.json");
    std::erase(fromBids, "README.md");
    EXPECT_EQ(filesOf(treeOf(path("batch"))), fromBids);
    EXPECT_NE(std::find(fromBids.begin(), fromBids.end(), "sub-01/anat/sub-01_run-2_desc-denoised_T1w.nii"),
              fromBids.end());
}

}  // namespace
}  // namespace blocknlm::clitest
