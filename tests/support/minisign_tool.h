// The real minisign, as release engineering runs it, for the tests of signed update files: key
// pairs with an empty password (-W) and signatures, prehashed (the default) or legacy (-l).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace minisigntool {

struct KeyPair {
    std::string pub; // the public key file
    std::string sec; // the secret key file
};

inline std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

// A key pair in `dir`: NAME.pub and NAME.key; empty paths when minisign failed.
inline KeyPair MakeKey(const std::string& dir, const std::string& name) {
    KeyPair pair{dir + "/" + name + ".pub", dir + "/" + name + ".key"};
    const std::string command = "minisign -G -W -p " + Quote(pair.pub) + " -s " + Quote(pair.sec) +
                                " >/dev/null 2>&1 </dev/null";
    if (std::system(command.c_str()) != 0) {
        return KeyPair();
    }
    return pair;
}

// Signs `file` into `signature` (default FILE.minisig); true when minisign did.
inline bool Sign(const KeyPair& key, const std::string& file, bool legacy = false,
                 const std::string& trustedComment = "", const std::string& signature = "") {
    std::string command = "minisign -S -s " + Quote(key.sec) + " -m " + Quote(file);
    if (legacy) {
        command += " -l";
    }
    if (!trustedComment.empty()) {
        command += " -t " + Quote(trustedComment);
    }
    if (!signature.empty()) {
        command += " -x " + Quote(signature);
    }
    command += " >/dev/null 2>&1 </dev/null";
    return std::system(command.c_str()) == 0;
}

// The key id minisign names a public key file by, as 16 upper-case hex digits (minisign
// prints it without leading zeros: "97DC3787F893748" is 097DC3787F893748); empty if none.
inline std::string KeyIdOf(const std::string& pubFile) {
    std::ifstream in(pubFile);
    std::string line;
    std::getline(in, line);
    const std::string mark = "minisign public key ";
    const std::size_t at = line.find(mark);
    if (at == std::string::npos) {
        return std::string();
    }
    std::string id = line.substr(at + mark.size());
    while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) {
        id.pop_back();
    }
    return id.size() < 16 ? std::string(16 - id.size(), '0') + id : id;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace minisigntool
