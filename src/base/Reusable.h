// Reusable: a container kept for a hot path so that each pass does not
// allocate anew. Borrowed lends it for a scope, or, while it is lent
// already (the path was entered again from inside), a container of its
// own. What was lent comes back emptied (clear()), its memory kept.
#pragma once

template <typename T>
struct Reusable {
  T value;
  bool lent = false;
};

template <typename T>
class Borrowed {
 public:
  explicit Borrowed(Reusable<T>* kept) : _kept(kept->lent ? nullptr : kept) {
    if (_kept != nullptr) _kept->lent = true;
  }
  ~Borrowed() {
    if (_kept == nullptr) return;
    _kept->value.clear();
    _kept->lent = false;
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  T& get() { return _kept != nullptr ? _kept->value : _own; }

 private:
  Reusable<T>* _kept;
  T _own;
};
