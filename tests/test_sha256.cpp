// Our SHA-256 against published vectors and, where the build has it, against
// OpenSSL over every length around the block and padding boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/util/wq_sha256.h"

namespace {

// Checks wq_sha256 against fixed digests and, outside Windows, against OpenSSL's SHA256. Both
// sides are compared as lower-case hex text, so a failing check prints readable digests. Each byte
// gives its high half first: 0xe3 becomes "e3".
std::string hex(const unsigned char *md) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < WQ_SHA256_DIGEST_LENGTH; ++i) {
        s += digits[md[i] >> 4];
        s += digits[md[i] & 15];
    }
    return s;
}

std::string digest_of(const std::string &in) {
    unsigned char md[WQ_SHA256_DIGEST_LENGTH];
    // The function must return the very buffer it was handed, so this compares pointers; the
    // digest itself is checked by the caller through the hex text.
    EXPECT_EQ(md, wq_sha256((const unsigned char *)in.data(), in.size(), md));
    return hex(md);
}

} // namespace

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string input;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.digest, digest_of(c.input)) << "length " << c.input.size();
}

TEST(Sha256, NullDataWithZeroLengthIsTheEmptyDigest) {
    unsigned char md[WQ_SHA256_DIGEST_LENGTH];
    wq_sha256(nullptr, 0, md);
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", hex(md));
}

#if !defined(_WIN32)
// Lengths 0 to 300 cross the one-block and two-block padding cases several times.
TEST(Sha256, MatchesOpenSslAtEveryLengthUpTo300) {
    std::vector<unsigned char> data(300);
    // The factor 131 is odd, so the bytes take 256 different values before they repeat: 7, 138, 13
    // and so on. A misplaced byte therefore changes the input.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 131 + 7);
    // The bound is inclusive: 301 lengths, from no bytes to the whole buffer, each a prefix of the
    // same data.
    for (size_t n = 0; n <= data.size(); ++n) {
        unsigned char ours[WQ_SHA256_DIGEST_LENGTH], theirs[WQ_SHA256_DIGEST_LENGTH];
        wq_sha256(data.data(), n, ours);
        SHA256(data.data(), n, theirs);
        ASSERT_EQ(hex(theirs), hex(ours)) << "length " << n;
    }
}
#endif
