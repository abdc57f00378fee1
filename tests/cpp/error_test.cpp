// The text of every error kind.
#include <gtest/gtest.h>

#include "error/bufr_error.hpp"

namespace quorvel {
namespace {

using namespace error_kind;

struct Case {
    BufrError error;
    const char* text;
};

TEST(BufrError, EveryKindRendersItsTemplate) {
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
        {{Parse{""}}, "csv/table parse error: "},
        {{Parse{"cannot read 65 bits into u64"}}, "csv/table parse error: cannot read 65 bits into u64"},
        {{Io{"No such file or directory (os error 2)"}}, "io error: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(c.error), c.text);
}

TEST(BufrError, CodeTextPadsToSixDigits) {
    EXPECT_EQ(code_text(0), "000000");
    EXPECT_EQ(code_text(1001), "001001");
    EXPECT_EQ(code_text(301011), "301011");
    EXPECT_EQ(code_text(25755255), "25755255");
}

}  // namespace
}  // namespace quorvel
