// The text of every error kind.
#include <gtest/gtest.h>

#include "error/bufr_error.hpp"

namespace quorvel {
namespace {

using namespace error_kind;

// Tests for the error texts. describe is checked for every error kind, describe_in_package for the
// kinds it words differently, and the shorthand builders for the payload they store. code_text is
// checked for padding descriptor codes. Each Case builds a BufrError by brace-initialising it from
// one kind, and pairs it with the exact text expected. The comparisons are exact string equality,
// so spacing and punctuation count. The texts show two families: structural faults of the message
// read plainly, while decoding faults start with the prefix "csv/table parse error: ".
struct Case {
    BufrError error;
    const char* text;
};

TEST(BufrError, EveryKindRendersItsTemplate) {
    // Codes under 1000000 are padded to six digits (000001, 000012) and longer ones print as they
    // are (4000000); bit positions print in full, e.g. 123456789012. Parse with empty text leaves
    // just the prefix.
    const Case cases[] = {
        {{MessageTooShort{}}, "message is too short to be BUFR"},
        {{MissingMarker{}}, "missing BUFR marker"},
        {{UnsupportedEdition{3}}, "unsupported BUFR edition 3; only edition 4 is implemented"},
        {{LengthMismatch{45, 46}}, "declared length 45 does not match buffer length 46"},
        {{TruncatedSection{1, 8}}, "section 1 at offset 8 is truncated"},
        {{BadTerminator{}}, "section 5 terminator is not 7777"},
        {{OddDescriptorArea{}}, "section 3 descriptor area has odd byte count"},
        {{SequenceNotFound{301011}}, "descriptor 301011 was not found in Table D"},
        {{IncompleteDelayedReplication{101000}},
         "delayed replication descriptor 101000 is missing its replication factor or replicated descriptors"},
        {{UnsupportedReplication{100002}}, "unsupported replication descriptor 100002"},
        {{ElementNotFound{1}}, "descriptor 000001 was not found in Table B"},
        {{ElementNotFound{4000000}}, "descriptor 4000000 was not found in Table B"},
        {{NotEnoughBits{8, 1, 8}},
         "csv/table parse error: not enough bits while reading section 4 at bit 8 for width 1 (8 bits available)"},
        {{NotEnoughBits{123456789012, 65535, 0}},
         "csv/table parse error: not enough bits while reading section 4 at bit 123456789012 for width 65535 "
         "(0 bits available)"},
        {{ReadTooWide{65}}, "csv/table parse error: cannot read 65 bits into u64"},
        {{UnsupportedOperator{221005}}, "csv/table parse error: operator 221005 is not supported"},
        {{InvalidDescriptor{400000}}, "csv/table parse error: invalid descriptor 400000"},
        {{InvalidDescriptor{12}}, "csv/table parse error: invalid descriptor 000012"},
        {{BitmapOutsideHistory{}}, "csv/table parse error: bitmap reference is outside descriptor history"},
        {{VaryingReplicationFactors{}},
         "csv/table parse error: compressed delayed replication with varying factors is not implemented"},
        {{VaryingNewReference{7030, 3}},
         "csv/table parse error: new reference value for 007030 differs between subsets (3-bit increments); "
         "compressed reference values must be equal"},
        {{ValuesLimitExceeded{16777216}}, "csv/table parse error: decoding produced more than 16777216 values"},
        {{StepsLimitExceeded{1075200}},
         "csv/table parse error: decoding walked more than 1075200 descriptors, more than section 4 can hold data "
         "for; the message repeats a group without end"},
        {{ExpansionLimitExceeded{16777216}}, "csv/table parse error: descriptor expansion exceeded 16777216 codes"},
        {{NestingLimitExceeded{DescriptorPass::expansion}},
         "csv/table parse error: sequence expansion exceeded recursion depth"},
        {{NestingLimitExceeded{DescriptorPass::decode}},
         "csv/table parse error: descriptor decode exceeded recursion depth"},
        {{NestingLimitExceeded{DescriptorPass::compressed_decode}},
         "csv/table parse error: compressed descriptor decode exceeded recursion depth"},
        {{Parse{""}}, "csv/table parse error: "},
        {{Parse{"cannot read 65 bits into u64"}}, "csv/table parse error: cannot read 65 bits into u64"},
        {{Io{"No such file or directory (os error 2)"}}, "io error: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(c.error), c.text);
}

// The package's engine words what _quorvel words wrongly for it; every other text is describe()'s.
TEST(BufrError, ThePackageWordsEditionsAndDataFaultsForItself) {
    // In the package wording, five kinds lose the prefix, and NotEnoughBits is reordered to give
    // width, then position, then available bits. Parse keeps its prefix, and the remaining kinds
    // read as describe gives them.
    const Case cases[] = {
        {{UnsupportedEdition{102}}, "unsupported BUFR edition 102 (editions 2, 3 and 4 are read)"},
        {{NotEnoughBits{568, 16, 576}},
         "section 4 ends before the data its descriptors call for: 16 bits wanted at bit 568, 576 bits in section 4"},
        {{UnsupportedOperator{221005}}, "operator 221005 is not supported"},
        {{StepsLimitExceeded{1075200}},
         "decoding walked more than 1075200 descriptors, more than section 4 can hold data for; the message repeats "
         "a group without end"},
        {{NestingLimitExceeded{DescriptorPass::decode}}, "descriptor decode exceeded recursion depth"},
        {{Parse{"bad descriptor code"}}, "csv/table parse error: bad descriptor code"},  // a table's fault
        {{ElementNotFound{1}}, "descriptor 000001 was not found in Table B"},
        {{TruncatedSection{1, 8}}, "section 1 at offset 8 is truncated"},
        {{Io{"No such file or directory (os error 2)"}}, "io error: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_in_package(c.error), c.text);
}

// The shorthands build the kind they are named for, with their arguments in place.
TEST(BufrError, ShorthandsBuildTheirKinds) {
    // Arguments are stored in order as position 12, width 8 and available 16, the same order
    // NotEnoughBits is brace-initialised with above.
    const BufrError short_read = not_enough_bits(12, 8, 16);
    ASSERT_TRUE(short_read.is<NotEnoughBits>());
    const auto& bits = std::get<NotEnoughBits>(short_read.payload);
    EXPECT_EQ(bits.position, 12u);
    EXPECT_EQ(bits.width, 8u);
    EXPECT_EQ(bits.available, 16u);

    EXPECT_EQ(std::get<ReadTooWide>(read_too_wide(70).payload).width, 70u);
    EXPECT_EQ(std::get<UnsupportedOperator>(unsupported_operator(221003).payload).code, 221003u);
    EXPECT_EQ(std::get<InvalidDescriptor>(invalid_descriptor(400001).payload).code, 400001u);
    EXPECT_TRUE(bitmap_outside_history().is<BitmapOutsideHistory>());
    EXPECT_TRUE(varying_replication_factors().is<VaryingReplicationFactors>());
    // The element code and the increment width go into separate fields, element 7030 and
    // increment_width 5.
    const BufrError reference = varying_new_reference(7030, 5);
    EXPECT_EQ(std::get<VaryingNewReference>(reference.payload).element, 7030u);
    EXPECT_EQ(std::get<VaryingNewReference>(reference.payload).increment_width, 5u);
    EXPECT_EQ(std::get<ValuesLimitExceeded>(values_limit_exceeded(10).payload).limit, 10u);
    EXPECT_EQ(std::get<StepsLimitExceeded>(steps_limit_exceeded(11).payload).limit, 11u);
    EXPECT_EQ(std::get<ExpansionLimitExceeded>(expansion_limit_exceeded(12).payload).limit, 12u);
    EXPECT_EQ(std::get<NestingLimitExceeded>(nesting_limit_exceeded(DescriptorPass::decode).payload).pass,
              DescriptorPass::decode);
}

TEST(BufrError, CodeTextPadsToSixDigits) {
    // Codes are zero-padded to at least six digits; codes with more digits, such as 25755255, are
    // printed whole.
    EXPECT_EQ(code_text(0), "000000");
    EXPECT_EQ(code_text(1001), "001001");
    EXPECT_EQ(code_text(301011), "301011");
    EXPECT_EQ(code_text(25755255), "25755255");
}

}  // namespace
}  // namespace quorvel
