// The 14443 type A activation and block protocol against a scripted card: the frames the link
// sends and what it makes of each answer, including answers that break the rules.
#include <gtest/gtest.h>

#include <deque>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/ContactlessLink.h"
#include "support/FakeReader.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

#define EXPECT_SW(statement, sw) EXPECT_EQ(SwOf([&] { statement; }), sw)

class ScriptedCard : public RfFrameChannel {
 public:
  void ExchangeRfFrame(const std::uint8_t* frame, std::uint16_t length, std::uint8_t* receive,
                       std::uint16_t& receiveLength, bool activation) override {
    sent.emplace_back(frame, frame + length);
    activations.push_back(activation);
    if (answers.empty()) throw CommsException(swCardTimedOut);
    const Bytes answer = answers.front();
    answers.pop_front();
    if (answer.size() > receiveLength) throw CommsException(swResponseTooLong);
    std::copy(answer.begin(), answer.end(), receive);
    receiveLength = static_cast<std::uint16_t>(answer.size());
  }
  void MarkCardReset() override { ++resets; }

  std::deque<Bytes> answers;
  std::vector<Bytes> sent;
  std::vector<bool> activations;
  int resets = 0;
};

// An answer frame: prefix 08, the block (CID inserted after the PCB when cid), CRC_A.
Bytes Block(Bytes block, bool cid = false) {
  if (cid) block.insert(block.begin() + 1, 0x01);
  const std::uint16_t crc = CrcA(block.data(), block.size());
  block.push_back(static_cast<std::uint8_t>(crc));
  block.push_back(static_cast<std::uint8_t>(crc >> 8));
  block.insert(block.begin(), 0x08);
  return block;
}

Bytes Raw(Bytes bytes) {
  bytes.insert(bytes.begin(), 0x08);
  return bytes;
}

// The answers of a card with a 4-byte UID and the given ATS (TL first).
std::deque<Bytes> SingleUidCard(const Bytes& ats) {
  return {Raw({0x04, 0x00}), Raw({0x01, 0x02, 0x03, 0x04, 0x04}), Block({0x20}), Block(ats)};
}

TEST(ContactlessLinkTest, FramesCarryCrcAPrefixAndTrailer) {
  ScriptedCard card;
  ContactlessLink link(card);
  std::uint8_t rats[8] = {0xE0, 0x71};
  ASSERT_EQ(link.BuildFrame(rats, 2), 6);
  EXPECT_EQ(Bytes(rats, rats + 6), (Bytes{0x00, 0xE0, 0x71, 0x37, 0x95, 0x00}));
  std::uint8_t deselect[8] = {0xC2};
  ASSERT_EQ(link.BuildFrame(deselect, 1), 5);
  EXPECT_EQ(Bytes(deselect, deselect + 5), (Bytes{0x00, 0xC2, 0xE0, 0xB4, 0x00}));
  Bytes answer = Block({0xC2});
  EXPECT_EQ(link.CheckFrame(answer.data(), static_cast<std::uint16_t>(answer.size())), 1);
  answer = Block({0xC2});
  answer[2] ^= 1;
  EXPECT_SW(link.CheckFrame(answer.data(), static_cast<std::uint16_t>(answer.size())), swCardError);
  std::uint8_t shortFrame[] = {0x08, 0xC2, 0xE0};
  EXPECT_SW(link.CheckFrame(shortFrame, 3), swCardError);
}

TEST(ContactlessLinkTest, SingleAndDoubleSizeUidsAreSelected) {
  ScriptedCard card;
  ContactlessLink link(card);
  card.answers = SingleUidCard({0x05, 0x78, 0x80, 0x70, 0x00});
  link.ActivateCard(true);
  ASSERT_EQ(card.sent.size(), 4u);
  EXPECT_EQ(card.sent[0], (Bytes{0x07, 0x52}));
  EXPECT_EQ(card.sent[1], (Bytes{0x00, 0x93, 0x20, 0x00}));
  EXPECT_EQ(Bytes(card.sent[2].begin(), card.sent[2].begin() + 8),
            (Bytes{0x00, 0x93, 0x70, 0x01, 0x02, 0x03, 0x04, 0x04}));
  EXPECT_EQ(card.activations, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(card.resets, 1);
  EXPECT_EQ(link.fsc(), 256);
  EXPECT_EQ(link.cid(), 0);
  EXPECT_TRUE(link.AtsHistoricalBytes().empty());

  card = {};
  card.answers = {Raw({0x44, 0x00}), Raw({0x88, 0x04, 0xA1, 0xB2, 0x88 ^ 0x04 ^ 0xA1 ^ 0xB2}),
                  Block({0x24}),     Raw({0xC3, 0xD4, 0xE5, 0xF6, 0xC3 ^ 0xD4 ^ 0xE5 ^ 0xF6}),
                  Block({0x20}),     Block({0x03, 0x01, 0x4B})};
  link.ActivateCard(false);
  EXPECT_EQ(card.sent[3], (Bytes{0x00, 0x95, 0x20, 0x00}));
  EXPECT_EQ(link.cid(), 1);  // no TC1
  EXPECT_EQ(link.fsc(), 24);
  EXPECT_EQ(Bytes(link.AtsHistoricalBytes().begin(), link.AtsHistoricalBytes().end()),
            (Bytes{0x4B}));
}

TEST(ContactlessLinkTest, ActivationAnswersThatBreakTheRules) {
  const Bytes goodAts = {0x02, 0x78};
  struct Case {
    const char* what;
    std::deque<Bytes> answers;
  } cases[] = {
      {"no anticollision bit", {Raw({0x00, 0x00})}},
      {"two anticollision bits", {Raw({0x03, 0x00})}},
      {"UID size 3", {Raw({0xC4, 0x00})}},
      {"ATQA too short", {Raw({0x04})}},
      {"bad BCC", {Raw({0x04, 0x00}), Raw({1, 2, 3, 4, 5})}},
      {"cascade tag on a single UID", {Raw({0x04, 0x00}), Raw({0x88, 2, 3, 4, 0x88 ^ 2 ^ 3 ^ 4})}},
      {"no cascade tag on a double UID", {Raw({0x44, 0x00}), Raw({1, 2, 3, 4, 4})}},
      {"SAK says incomplete", {Raw({0x04, 0x00}), Raw({1, 2, 3, 4, 4}), Block({0x24})}},
      {"TL not the length",
       {Raw({0x04, 0x00}), Raw({1, 2, 3, 4, 4}), Block({0x20}), Block({3, 0x78})}},
      {"TC1 announced past the end",
       {Raw({0x04, 0x00}), Raw({1, 2, 3, 4, 4}), Block({0x20}), Block({0x03, 0x78, 0x80})}},
  };
  for (const Case& c : cases) {
    ScriptedCard card;
    ContactlessLink link(card);
    card.answers = c.answers;
    EXPECT_SW(link.ActivateCard(false), swCardError) << c.what;
  }
}

TEST(ContactlessLinkTest, EmptyAtsTakesTheDefaults) {
  ScriptedCard card;
  ContactlessLink link(card);
  card.answers = SingleUidCard({0x01});
  link.ActivateCard(false);
  EXPECT_EQ(link.fsc(), 32);
  EXPECT_EQ(link.cid(), 1);
  EXPECT_TRUE(link.AtsHistoricalBytes().empty());
}

class LinkExchange : public ::testing::Test {
 protected:
  // Activated with FSC 256 and CID 1 (TC1 02).
  void SetUp() override {
    card_.answers = SingleUidCard({0x05, 0x78, 0x80, 0x70, 0x02});
    link_.ActivateCard(false);
    ASSERT_EQ(link_.cid(), 1);
    card_.sent.clear();
  }
  ScriptedCard card_;
  ContactlessLink link_{card_};
  std::uint8_t buffer_[1024] = {};
};

TEST_F(LinkExchange, LongCommandIsChainedAndTheResponseChainJoined) {
  card_.answers = {Block({0xAA}, true), Block({0x1B, 1, 2, 3}, true),
                   Block({0x0A, 4, 5, 0x90, 0x00}, true)};
  std::uint16_t length = 300;
  link_.ExchangeApdu(buffer_, length, sizeof buffer_);
  ASSERT_EQ(card_.sent.size(), 3u);
  EXPECT_EQ(card_.sent[0].size(), 1 + 2 + 252 + 2 + 1u);
  EXPECT_EQ(card_.sent[0][1], 0x1A);
  EXPECT_EQ(card_.sent[1][1], 0x0B);
  EXPECT_EQ(card_.sent[1].size(), 1 + 2 + 48 + 2 + 1u);
  EXPECT_EQ(card_.sent[2][1], 0xAA);  // R(ACK) with the new block number
  EXPECT_EQ(Bytes(buffer_, buffer_ + length), (Bytes{1, 2, 3, 4, 5, 0x90, 0x00}));
}

TEST_F(LinkExchange, WaitingTimeExtensions) {
  card_.answers = {Block({0xFA, 59}, true), Block({0x0A, 0x90, 0x00}, true)};
  std::uint16_t length = 4;
  link_.ExchangeApdu(buffer_, length, sizeof buffer_);
  EXPECT_EQ(Bytes(card_.sent[1].begin() + 1, card_.sent[1].begin() + 4), (Bytes{0xFA, 1, 59}));
  EXPECT_EQ(length, 2);
  for (const Bytes& wtx : {Bytes{0xFA, 0}, Bytes{0xFA, 60}, Bytes{0xFA}, Bytes{0xFA, 1, 1}}) {
    card_.answers = {Block(wtx, true)};
    length = 4;
    EXPECT_SW(link_.ExchangeApdu(buffer_, length, sizeof buffer_), swCardError) << wtx.size();
  }
}

TEST_F(LinkExchange, ResponsesThatBreakTheRules) {
  struct Case {
    const char* what;
    std::deque<Bytes> answers;
    std::uint16_t capacity;
    std::uint16_t sw;
  } cases[] = {
      {"wrong block number", {Block({0x03, 0x90, 0x00}, true)}, 1024, swCardError},
      {"missing CID", {Block({0x0A, 0x90, 0x00})}, 1024, swCardError},
      {"chain beyond the capacity",
       {Block({0x1A, 1, 2, 3}, true), Block({0x0B, 4, 5, 6}, true)},
       5,
       swResponseTooLong},
      {"chained block without data", {Block({0x1A}, true)}, 1024, swCardError},
  };
  for (const Case& c : cases) {
    card_.answers = c.answers;
    std::uint16_t length = 4;
    EXPECT_SW(link_.ExchangeApdu(buffer_, length, c.capacity), c.sw) << c.what;
    // Start each case from a fresh activation.
    card_.answers = SingleUidCard({0x05, 0x78, 0x80, 0x70, 0x02});
    link_.ActivateCard(false);
  }
}

TEST_F(LinkExchange, ReactivationDeselectsFirst) {
  card_.answers = SingleUidCard({0x01});
  card_.answers.push_front(Block({0xCA}, true));
  link_.ReactivateCard();
  EXPECT_EQ(Bytes(card_.sent[0].begin(), card_.sent[0].begin() + 3), (Bytes{0x00, 0xCA, 0x01}));
  card_.answers = {Block({0xC2})};  // CID 1 after the empty ATS: the answer lacks it
  EXPECT_SW(link_.ReactivateCard(), swCardError);
}

}  // namespace
}  // namespace kx
