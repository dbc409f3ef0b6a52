// ExactToken and ExactTokens: bindings of one token id, or a list of token
// ids, of one vocabulary. Grammars use them to fill extern token slots; a
// binding keeps a copy of its vocabulary (sharing its storage) so the slot
// can refuse a binding made for another vocabulary.
#pragma once

#include <string>
#include <vector>

#include "kestrix/vocab/vocab.h"

namespace kestrix::vocab {

// Why a binding could not be made. The display form is the message itself.
struct ExactTokenError {
  std::string message;

  const std::string& display() const { return message; }
  friend bool operator==(const ExactTokenError&, const ExactTokenError&) = default;
};

class ExactToken {
 public:
  ExactToken(Vocab vocab, TokenId token_id) : vocab_(std::move(vocab)), token_id_(token_id) {}

  const Vocab& vocab() const { return vocab_; }
  TokenId token_id() const { return token_id_; }
  // True when the binding's vocabulary is the same model vocabulary as vocab.
  bool targets(const Vocab& vocab) const { return vocab_.same_model_vocab(vocab); }

 private:
  Vocab vocab_;
  TokenId token_id_;
};

class ExactTokens {
 public:
  // token_ids: ascending, distinct, non-empty (Vocab::tokens guarantees it).
  ExactTokens(std::vector<TokenId> token_ids, Vocab vocab)
      : token_ids_(std::move(token_ids)), vocab_(std::move(vocab)) {}

  const std::vector<TokenId>& token_ids() const { return token_ids_; }
  const Vocab& vocab() const { return vocab_; }
  bool targets(const Vocab& vocab) const { return vocab_.same_model_vocab(vocab); }

 private:
  std::vector<TokenId> token_ids_;
  Vocab vocab_;
};

}  // namespace kestrix::vocab
