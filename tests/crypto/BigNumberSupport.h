// Helpers for the big-number tests: conversion to and from OpenSSL's BIGNUM (the oracle),
// random sources for the operations that draw, and an operand maker with the awkward shapes.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/BigNumber.h"
#include "crypto/RandomSource.h"

namespace kx::bntest {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

inline Bn NewBn() { return Bn(BN_new()); }

inline Bn ToBn(const BigNumber& x) {
  std::vector<std::uint8_t> bytes(x.ByteLength());
  x.ToBigEndian(bytes.data(), bytes.size());
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

inline BigNumber FromBn(const BIGNUM* b) {
  std::vector<std::uint8_t> bytes(BN_num_bytes(b));
  BN_bn2bin(b, bytes.data());
  return BigNumber::FromBigEndian(bytes.data(), bytes.size());
}

inline std::string Hex(const BigNumber& x) {
  Bn b = ToBn(x);
  char* s = BN_bn2hex(b.get());
  std::string r(s);
  OPENSSL_free(s);
  return r;
}

// The number of l[0..n), 64-bit limbs least significant first.
inline BigNumber NumberOfLimbs(const std::uint64_t* l, std::size_t n) {
  std::vector<std::uint8_t> bytes(8 * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<std::uint8_t>(l[i] >> 8 * b);
  }
  return BigNumber::FromLittleEndian(bytes.data(), bytes.size());
}

inline BigNumber FromHex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  Bn owned(b);
  return FromBn(b);
}

// A reproducible stream of random bytes; counts the draws and the bytes drawn.
class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
  void Fill(std::uint8_t* out, std::size_t length) override {
    ++draws;
    bytes += length;
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(engine_());
  }
  std::size_t draws = 0;
  std::size_t bytes = 0;

 private:
  std::mt19937 engine_;
};

// Hands out fixed bytes and records the size of every draw.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> script) : script_(std::move(script)) {}
  void Fill(std::uint8_t* out, std::size_t length) override {
    sizes.push_back(length);
    for (std::size_t i = 0; i < length; ++i) {
      if (pos_ == script_.size()) {
        ADD_FAILURE() << "random script exhausted";
        out[i] = 0;
      } else {
        out[i] = script_[pos_++];
      }
    }
  }
  std::vector<std::size_t> sizes;

 private:
  std::vector<std::uint8_t> script_;
  std::size_t pos_ = 0;
};

// Scales the number of random cases down in sanitizer builds, where everything runs far slower.
inline int CaseCount(int optimised) {
#if defined(__SANITIZE_ADDRESS__)
  return optimised / 4 > 5 ? optimised / 4 : 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return optimised / 4 > 5 ? optimised / 4 : 5;
#else
  return optimised;
#endif
#else
  return optimised;
#endif
}

// Random operands of a given size, uniform or in one of the shapes that reach the rare paths of
// division and reduction.
class OperandMaker {
 public:
  explicit OperandMaker(std::uint64_t seed) : engine_(seed) {}

  std::uint64_t Next() { return engine_(); }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }

  // A size from 1 to maxBits, spread evenly over the logarithm so small and large sizes appear.
  std::size_t Bits(std::size_t maxBits) {
    std::uniform_real_distribution<double> d(0.0, std::log2(static_cast<double>(maxBits)));
    std::size_t bits = static_cast<std::size_t>(std::exp2(d(engine_)));
    return bits < 1 ? 1 : (bits > maxBits ? maxBits : bits);
  }

  // Exactly `bits` bits, uniform below the top bit.
  BigNumber Uniform(std::size_t bits) {
    std::vector<std::uint32_t> words((bits + 31) / 32);
    for (auto& w : words) w = static_cast<std::uint32_t>(engine_());
    BigNumber x = BigNumber::FromWords(words.data(), words.size());
    x.ShiftRight(words.size() * 32 - bits);
    x.SetBit(bits - 1, true);
    return x;
  }

  // Exactly `bits` bits in a random shape: uniform, a power of two, all ones, whole words of
  // ones and zeros, a top word of 0x80000000 or 0xFFFFFFFF, or a single low bit set.
  BigNumber Shaped(std::size_t bits) {
    const std::size_t words = (bits + 31) / 32;
    BigNumber x;
    switch (Below(8)) {
      case 0:
        x.SetBit(bits - 1, true);
        break;
      case 1:
        x.SetBit(bits, true);
        x.SubtractWord(1);
        break;
      case 2: {
        std::vector<std::uint32_t> w(words);
        for (auto& v : w) v = (engine_() & 1) ? 0xFFFFFFFFu : 0;
        x = BigNumber::FromWords(w.data(), w.size());
        x = Masked(x, bits);
        x.SetBit(bits - 1, true);
        break;
      }
      case 3:
      case 4: {
        // Top 32-bit word 0x80000000 or 0xFFFFFFFF above uniform low words.
        x = bits > 32 ? Uniform(bits - 32) : BigNumber();
        const std::size_t lowBits = bits > 32 ? bits - 32 : 0;
        BigNumber top(Below(2) ? 0x80000000u : 0xFFFFFFFFu);
        top.ShiftLeft(lowBits);
        if (bits > 32) x.SetBit(lowBits - 1, engine_() & 1);
        x.Add(top);
        x = Masked(x, bits);
        x.SetBit(bits - 1, true);
        break;
      }
      case 5:
        x.SetBit(bits - 1, true);
        x.SetBit(0, true);
        break;
      default:
        x = Uniform(bits);
        break;
    }
    return x;
  }

 private:
  static BigNumber Masked(const BigNumber& x, std::size_t bits) {
    BigNumber high = x;
    high.ShiftRight(bits);
    high.ShiftLeft(bits);
    BigNumber r = x;
    r.Subtract(high);
    return r;
  }

  std::mt19937_64 engine_;
};

}  // namespace kx::bntest
