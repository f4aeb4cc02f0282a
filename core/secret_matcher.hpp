#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// Masks a fixed set of secret values in text, in the spellings programs print them in: any ASCII
// letter case; as hex (Go's %x and %X); percent-encoded, JSON-escaped or broken over lines (the
// text is read once more with those escapes decoded and line breaks taken out, and with them the
// Go log prefix that starts a continuation line and juicefs's caller that ends the line before);
// inside base64 (the whole encoded run goes, so an "access:secret" pair is masked whole); and cut
// in two by separate writes (a text that starts with a value's last part or ends with its first
// part, log prefix and caller aside). A value shorter than LogRedactor::shortestHeldSecret
// counts only where it stands as a whole word.
//
// Building compiles every value and spelling into automata once; masking then reads the text
// in one pass for all of them (and the decoded text, when decoding changes it), so its cost
// hardly grows with the number of values. That pass looks at a few bytes in every few (as many
// as the shortest value allows) and runs the automata only around those that could be part of
// a value. Immutable once built: any number of threads may mask with one matcher; copies share
// what was built.
class SecretMatcher {
public:
    SecretMatcher();
    explicit SecretMatcher(const std::vector<std::string>& values);
    ~SecretMatcher();
    SecretMatcher(const SecretMatcher&);
    SecretMatcher& operator=(const SecretMatcher&);
    SecretMatcher(SecretMatcher&&) noexcept;
    SecretMatcher& operator=(SecretMatcher&&) noexcept;

    // This matcher's values and `value`. A matcher grown one value at a time is made of
    // separately built parts, O(log n) of them, so that adding a value costs over time a few
    // dozen times its size (a small set is rebuilt whole, then each value is rebuilt into
    // O(log n) larger parts) rather than a build of every value; each part is read once per text.
    SecretMatcher with(std::string_view value) const;
    // The values of both.
    static SecretMatcher joined(const SecretMatcher& a, const SecretMatcher& b);
    std::size_t parts() const;

    bool empty() const;
    // `text` with every occurrence of a value replaced by "***"; occurrences that overlap or
    // touch become one mask.
    std::string mask(std::string_view text) const;
    // The same into `masked`; false, leaving `masked` as it was, when there is nothing to mask.
    bool mask(std::string_view text, std::string& masked) const;

    struct Compiled;

private:
    std::vector<std::shared_ptr<const Compiled>> parts_;
};

}  // namespace nimbrel
