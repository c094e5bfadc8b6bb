// The rules of BIDS names that blocknlm bids and --output-dir follow: a
// name's entities, the derived name, where a file sits in a BIDS tree,
// which files are anatomical images and which mask is an image's; and the
// JSON that a rerun reads back.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli/bids/bidsDataset.h"
#include "apps/cli/batch/fileBatch.h"
#include "apps/cli/jsonValue.h"
#include "apps/cli/bids/bidsNames.h"

namespace blocknlm::cli {
namespace {

BidsName nameOf(const std::string& text) {
    const std::optional<BidsName> name = parseBidsName(text);
    EXPECT_TRUE(name) << text;
    return name.value_or(BidsName{});
}

TEST(BidsNames, TheDerivedNameKeepsTheEntitiesInOrderWithDescLast) {
    const struct {
        const char* input;
        const char* derived;  // empty: not a BIDS name
    } cases[] = {
        {"sub-01_T1w.nii.gz", "sub-01_desc-denoised_T1w.nii.gz"},
        {"sub-01_ses-1_run-2_T1w.nii", "sub-01_ses-1_run-2_desc-denoised_T1w.nii"},
        {"sub-01_ses-1_acq-mprage_rec-norm_run-2_echo-1_MEGRE.nii.gz",
         "sub-01_ses-1_acq-mprage_rec-norm_run-2_echo-1_desc-denoised_MEGRE.nii.gz"},
        // A desc- already there is replaced where it stood no longer: desc comes last.
        {"sub-01_desc-preproc_run-1_T2w.nii.gz", "sub-01_run-1_desc-denoised_T2w.nii.gz"},
        {"sub-01_T1w", "sub-01_desc-denoised_T1w"},
        {"T1w.nii.gz", ""},                   // no entity
        {"sub-01.nii.gz", ""},                // no suffix
        {"sub-01_acq_T1w.nii", ""},           // a part without its value
        {"sub-01_acq-a-b_T1w.nii", ""},       // two dashes
        {"sub-01_acq-0.5mm_T1w.nii", ""},     // a dot in a label
        {"sub-01_run-1_run-2_T1w.nii", ""},   // an entity twice
        {"sub-01__T1w.nii", ""},
        {"my_scan.nii.gz", ""},
    };
    for (const auto& c : cases) {
        const std::optional<BidsName> name = parseBidsName(c.input);
        EXPECT_EQ(name.has_value(), *c.derived != '\0') << c.input;
        if (!name) continue;
        EXPECT_EQ(bidsNameText(*name), c.input);
        EXPECT_EQ(bidsNameText(derivedName(*name, "denoised")), c.derived);
    }
}

TEST(BidsNames, APlaceIsReadFromTheFoldersAndTheNameTogether) {
    const struct {
        const char* path;
        const char* folder;  // empty: no BIDS place
    } cases[] = {
        {"/data/ds/sub-01/anat/sub-01_T1w.nii.gz", "sub-01/anat"},
        {"sub-01/ses-pre/anat/sub-01_ses-pre_run-2_T1w.nii", "sub-01/ses-pre/anat"},
        {"./ds/sub-02/ses-1/dwi/sub-02_ses-1_dwi.nii.gz", "sub-02/ses-1/dwi"},
        {"ds/sub-01/func/../anat/sub-01_T2w.nii.gz", "sub-01/anat"},
        {"sub-01/anat/sub-02_T1w.nii.gz", ""},                 // another subject's name
        {"sub-01/anat/sub-01_ses-1_T1w.nii.gz", ""},           // a session without its folder
        {"sub-01/ses-1/anat/sub-01_T1w.nii.gz", ""},           // a session folder the name lacks
        {"sub-01/ses-1/anat/sub-01_ses-2_T1w.nii.gz", ""},     // another session's name
        {"sub-01/ses-1/anat/sub-01_run-1_ses-1_T1w.nii", ""},  // ses- not where BIDS puts it
        {"sub-01/scans/sub-01_T1w.nii.gz", ""},                // no BIDS datatype
        {"anat/sub-01_T1w.nii.gz", ""},
        {"sub-01_T1w.nii.gz", ""},
        {"sub-0_1/anat/sub-0_1_T1w.nii", ""},
    };
    for (const auto& c : cases) {
        const std::optional<BidsPlace> place = bidsPlace(c.path);
        EXPECT_EQ(place ? place->folder() : "", c.folder) << c.path;
    }
    // --output-dir mirrors the place, and writes any other input flat.
    EXPECT_EQ(cli::batchOutputName("/data/ds/sub-02/ses-1/anat/sub-02_ses-1_run-2_T1w.nii", "out"),
              "out/sub-02/ses-1/anat/sub-02_ses-1_run-2_desc-denoised_T1w.nii");
    EXPECT_EQ(cli::batchOutputName("/data/sub-01/anat/sub-02_T1w.nii", "out/"), "out/sub-02_desc-denoised_T1w.nii");
    EXPECT_EQ(cli::batchOutputName("brain.nii", "out"), "out/brain_desc-denoised.nii");
    EXPECT_EQ(cli::sidecarNameOf("out/sub-01_desc-denoised_T1w.nii.gz"), "out/sub-01_desc-denoised_T1w.json");
    EXPECT_EQ(cli::sidecarNameOf("out/a.b_desc-denoised.nii"), "out/a.b_desc-denoised.json");
}

TEST(BidsNames, TheAnatomicalImagesAreThoseWithNoisySamples) {
    const struct {
        const char* name;
        bool image;
    } cases[] = {
        {"sub-01_T1w.nii.gz", true},           {"sub-01_acq-fast_FLAIR.nii", true},
        {"sub-01_inv-2_MP2RAGE.nii.gz", true}, {"sub-01_T1map.nii.gz", true},
        {"sub-01_echo-2_part-mag_MEGRE.nii", true},
        {"sub-01_echo-2_part-phase_MEGRE.nii", false},  // a phase image wraps at pi
        {"sub-01_desc-brain_mask.nii.gz", false},       {"sub-01_defacemask.nii.gz", false},
        {"sub-01_dseg.nii.gz", false},                  {"sub-01_label-GM_probseg.nii.gz", false},
        {"sub-01_dwi.nii.gz", false},                   {"sub-01_task-rest_bold.nii.gz", false},
        {"sub-01_t1w.nii.gz", false},  // suffixes are case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(isAnatomicalImage(nameOf(c.name)), c.image) << c.name;
}

TEST(BidsNames, AnImagesMaskIsTheMostSpecificWhoseEntitiesAreAllItsOwn) {
    const struct {
        const char* caseName;
        const char* input;
        std::vector<const char*> masks;
        int chosen;                 // an index into masks, or -1
        std::vector<std::size_t> tied;
        const char* whyNotFirst;    // maskMismatch of the first mask
    } cases[] = {
        {"one mask per session serves each run", "sub-01_ses-1_run-2_T1w.nii.gz",
         {"sub-01_ses-1_desc-brain_mask.nii.gz"}, 0, {}, ""},
        {"a run's own mask before its session's", "sub-01_ses-1_run-2_T1w.nii.gz",
         {"sub-01_ses-1_desc-brain_mask.nii.gz", "sub-01_ses-1_run-2_desc-brain_mask.nii.gz"}, 1, {}, ""},
        {"another run's mask is never taken", "sub-01_ses-1_run-2_T1w.nii.gz",
         {"sub-01_ses-1_run-1_desc-brain_mask.nii.gz"}, -1, {}, "run-1 where the input has run-2"},
        {"another subject's mask is never taken", "sub-02_T1w.nii", {"sub-01_desc-brain_mask.nii.gz"}, -1, {},
         "sub-01 where the input has sub-02"},
        {"a mask in another space is not on its grid", "sub-01_T1w.nii.gz",
         {"sub-01_space-MNI152NLin2009cAsym_desc-brain_mask.nii.gz", "sub-01_desc-brain_mask.nii.gz"}, 1, {},
         "space-MNI152NLin2009cAsym, which the input has not"},
        {"an image in a space takes the mask of that space", "sub-01_space-T1w_desc-preproc_T2w.nii.gz",
         {"sub-01_desc-brain_mask.nii.gz", "sub-01_space-T1w_desc-brain_mask.nii.gz"}, 1, {}, ""},
        {"only brain masks", "sub-01_T1w.nii.gz", {"sub-01_desc-head_mask.nii.gz", "sub-01_label-WM_mask.nii"}, -1, {},
         "it is not a brain mask (desc-brain_mask)"},
        {"two equally specific masks are ambiguous", "sub-01_acq-hr_run-2_T1w.nii.gz",
         {"sub-01_acq-hr_desc-brain_mask.nii.gz", "sub-01_run-2_desc-brain_mask.nii.gz", "sub-01_desc-brain_mask.nii"},
         -1, {0, 1}, ""},
        {"one mask in two files is ambiguous too", "sub-01_T1w.nii.gz",
         {"sub-01_desc-brain_mask.nii", "sub-01_desc-brain_mask.nii.gz"}, -1, {0, 1}, ""},
    };
    for (const auto& c : cases) {
        std::vector<BidsName> masks;
        for (const char* mask : c.masks) masks.push_back(nameOf(mask));
        const MaskChoice choice = chooseMask(nameOf(c.input), masks);
        EXPECT_EQ(choice.chosen ? static_cast<int>(*choice.chosen) : -1, c.chosen) << c.caseName;
        EXPECT_EQ(choice.tied, c.tied) << c.caseName;
        EXPECT_EQ(maskMismatch(nameOf(c.input), masks.front()), c.whyNotFirst) << c.caseName;
    }
}

TEST(BidsNames, AFileUriNamesItsPathWhateverItsCharacters) {
    for (const std::string path : {"/data/ds", "/data/my data/ds #1/100%", "/data/caf\xc3\xa9", "/"}) {
        const std::string uri = cli::fileUri(path);
        EXPECT_EQ(uri.rfind("file:///", 0), 0u) << uri;
        EXPECT_EQ(uri.find_first_of(" #\xc3\xa9"), std::string::npos) << uri << ": a character left unencoded";
        EXPECT_EQ(cli::pathOfFileUri(uri), path) << uri;
    }
    EXPECT_EQ(cli::fileUri("/data/my data"), "file:///data/my%20data");
    EXPECT_EQ(cli::pathOfFileUri("doi:10.18112/openneuro.ds000001"), "");
}

TEST(Json, WhatTheToolWritesReadsBackAndWhatIsNotJsonIsRefused) {
    using cli::JsonValue;
    for (const std::string& text : {std::string("plain"), std::string("quote \" and \\ and \n\t\r and \x01"),
                                   std::string("caf\xc3\xa9 \xf0\x9f\x98\x80")}) {
        const std::optional<JsonValue> value = cli::parseJson(cli::jsonString(text));
        ASSERT_TRUE(value) << cli::jsonString(text);
        EXPECT_EQ(value->text, text);
    }
    for (const double number : {0.0, -1.5, 2.6548831179090766, 1e-300, 12345678901234567.0}) {
        const std::optional<JsonValue> value = cli::parseJson(cli::jsonNumber(number));
        ASSERT_TRUE(value);
        EXPECT_EQ(value->number, number);
    }
    const std::optional<JsonValue> escaped = cli::parseJson("\"\\u00e9\\ud83d\\ude00\\/\"");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->text, "\xc3\xa9\xf0\x9f\x98\x80/");
    // Objects are equal whatever the order of their members, numbers by value.
    EXPECT_EQ(*cli::parseJson("{\"a\": 1, \"b\": [true, null, \"x\"]}"),
              *cli::parseJson("{\"b\":[true,null,\"x\"],\"a\":1.0}"));
    EXPECT_FALSE(*cli::parseJson("{\"a\": 1}") == *cli::parseJson("{\"a\": 1, \"b\": 2}"));
    EXPECT_FALSE(*cli::parseJson("[\"1\"]") == *cli::parseJson("[1]"));
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    for (const std::string bad : {"", "{", "{\"a\" 1}", "{\"a\": 1,}", "[1 2]", "01", "1.", "-", "+1", "nul", "\"\\x\"",
                                  "\"\\ud800\"", "\"a\nb\"", "\"\xff\"", "{} {}", "NaN", "'a'", deep.c_str()})
        EXPECT_FALSE(cli::parseJson(bad)) << bad;
}

}  // namespace
}  // namespace blocknlm::cli
