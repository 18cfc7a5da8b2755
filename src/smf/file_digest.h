// src/smf/file_digest.h: the MD5 of the bytes a reading fetches, through OpenSSL's own MD5
// functions. In a build without OpenSSL there is no digest: starting one fails.
#pragma once

#include <cstddef>
#include <string>

#include "smf/md5_lanes.h"

struct MD5state_st;  // OpenSSL's MD5_CTX

// False in a build without OpenSSL.
bool digestAvailable();

struct FileDigest {
  MD5state_st* context = nullptr;  // null until started, and again once finished or dropped
};

// False when the digest cannot be had (no OpenSSL, or it failed): the digest stays unstarted.
bool startDigest(FileDigest& digest);
void addToDigest(FileDigest& digest, const unsigned char* bytes, std::size_t count);
// 32 lowercase hex digits; empty if OpenSSL failed. Frees the context.
std::string finishDigest(FileDigest& digest);
// Frees the context without a result.
void dropDigest(FileDigest& digest);

// Each job's MD5 into its sum: several at once where the processor can (md5_lanes.h), else one
// after another. Only where digestAvailable().
void digestTogether(DigestJob* jobs, std::size_t count);
// 32 lowercase hex digits.
std::string digestText(const unsigned char (&sum)[MD5_SIZE]);
