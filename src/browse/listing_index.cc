// The folder index of a listing, folder pages and search.
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include <glog/logging.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"

#include "browse/snapshot_listing.h"
#include "common/utf8.h"

namespace korva::services {
namespace {

// The folder part of a path: "/a/b" -> "/a", "/a" -> "" (the top).
std::string_view ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool IsTop(std::string_view dir) { return dir.empty() || dir == "/"; }

std::int64_t PagesOf(std::int64_t total) {
  // Rounded up, and never below 1: an empty folder still has a first, empty page.
  return std::max<std::int64_t>(1, (total + kListingPageSize - 1) / kListingPageSize);
}

char Lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch; }

// The character at `at` of a text: its bytes (a byte that begins no UTF-8
// sequence is one of its own) and the key a piece's rows are found by: the
// lower-case byte for ASCII, else the bytes read as one number.
struct Character {
  std::size_t length;
  std::uint32_t key;
};
Character CharacterAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, static_cast<unsigned char>(Lower(static_cast<char>(lead)))};
  const std::size_t n = std::max<std::size_t>(utf8::SequenceLength(text, at), 1);
  std::uint32_t key = 0;
  // Up to four bytes fit the key: "é", bytes C3 A9, gives 0xC3A9. Such keys are 0x80 or more and
  // can't meet an ASCII one.
  for (std::size_t i = 0; i < n; ++i) key = key << 8 | static_cast<unsigned char>(text[at + i]);
  return {n, key};
}

constexpr std::uint32_t kAscii = 128;

}  // namespace

std::optional<FolderSort> ParseFolderSort(std::string_view text) {
  if (text.empty() || text == "name") return FolderSort::kName;
  if (text == "size") return FolderSort::kSize;
  if (text == "time") return FolderSort::kTime;
  return std::nullopt;
}

// ------------------------------------------------------------ SearchPattern

SearchPattern::SearchPattern(std::string_view text) {
  // Splits the text at each "*" and compiles every piece into bit masks, one row per character
  // key: bit j of a row is set when the piece's character j accepts it. Empty pieces are dropped,
  // so "a**b" is the same as "a*b", and an empty text leaves no piece and matches everything.
  std::size_t at = 0;
  while (at < text.size()) {
    // One piece: the characters up to the next "*".
    const std::size_t star = std::min(text.find('*', at), text.size());
    std::vector<Character> chars;
    while (at < star) {
      chars.push_back(CharacterAt(text.substr(0, star), at));
      at += chars.back().length;
    }
    ++at;
    if (chars.empty()) continue;

    Piece& p = pieces_.emplace_back();
    p.length = chars.size();
    // One bit per character, rounded up to whole words: 64 characters take one word, 65 take two.
    p.words = (p.length + 63) / 64;
    for (const Character& c : chars) {
      if (c.key < kAscii) continue;
      auto it = std::lower_bound(p.others.begin(), p.others.end(), c.key,
                                 [](const auto& o, std::uint32_t k) { return o.first < k; });
      if (it == p.others.end() || it->first != c.key) p.others.insert(it, {c.key, 0});
    }
    // Numbered only now, as an insertion above can shift the places: "é" and "ü" end up in rows
    // 128 and 129 whatever their order in the piece.
    for (std::size_t r = 0; r < p.others.size(); ++r) {
      p.others[r].second = static_cast<std::uint32_t>(kAscii + r);
    }
    const std::size_t rows = kAscii + p.others.size() + 1;  // the last: any other character
    p.masks.assign(rows * p.words, 0);
    auto set = [&p](std::size_t row, std::size_t j) {
      p.masks[row * p.words + j / 64] |= std::uint64_t{1} << (j % 64);
    };
    for (std::size_t j = 0; j < chars.size(); ++j) {
      const std::uint32_t key = chars[j].key;
      if (key == '?') {
        // "?" accepts any one character, so it goes into every row, the last one for unlisted
        // characters too.
        for (std::size_t row = 0; row < rows; ++row) set(row, j);
      } else if (key < kAscii) {
        set(key, j);
      } else {
        auto it = std::lower_bound(p.others.begin(), p.others.end(), key,
                                   [](const auto& o, std::uint32_t k) { return o.first < k; });
        set(it->second, j);
      }
    }
  }
}

// Returns the offset just behind the earliest end of the piece in the text from `from` on, or
// npos. All partial matches are carried along together in a bit state, so the text is read once
// and never gone back over.
std::size_t SearchPattern::Piece::FindEnd(std::string_view text, std::size_t from) const {
  // Each character is at least a byte.
  if (text.size() < from || text.size() - from < length) return std::string_view::npos;
  // Characters the piece doesn't name share this row, where only the bits of "?" are set.
  const std::size_t any = kAscii + others.size();
  auto row = [&](std::uint32_t key) -> const std::uint64_t* {
    std::size_t r = key;
    if (key >= kAscii) {
      auto it = std::lower_bound(others.begin(), others.end(), key,
                                 [](const auto& o, std::uint32_t k) { return o.first < k; });
      r = it != others.end() && it->first == key ? it->second : any;
    }
    return masks.data() + r * words;
  };
  // Bit j of the state: the piece's first j + 1 characters end here.
  if (words == 1) {
    const std::uint64_t last = std::uint64_t{1} << (length - 1);
    std::uint64_t state = 0;
    for (std::size_t at = from; at < text.size();) {
      const Character c = CharacterAt(text, at);
      at += c.length;
      // The shift lengthens each partial match by one, the 1 starts a new one, and the mask drops
      // those this character doesn't fit. For "ab" in "xab" the state goes 0, 1, 2; 2 is `last`,
      // so 3 is returned.
      state = (state << 1 | 1) & *row(c.key);
      if (state & last) return at;
    }
    return std::string_view::npos;
  }
  absl::InlinedVector<std::uint64_t, (SearchPattern::kMaxBytes + 63) / 64> state(words, 0);
  const std::size_t top = (length - 1) / 64;
  const std::uint64_t last = std::uint64_t{1} << ((length - 1) % 64);
  for (std::size_t at = from; at < text.size();) {
    const Character c = CharacterAt(text, at);
    at += c.length;
    const std::uint64_t* mask = row(c.key);
    // The same step over several words: the first word gets the 1 of a new match, each later one
    // the top bit of the word before, saved ahead of the shift. With 65 characters, a match of 64
    // sits in bit 63 of word 0 and moves to bit 0 of word 1.
    std::uint64_t carry = 1;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t next = state[w] >> 63;
      state[w] = (state[w] << 1 | carry) & mask[w];
      carry = next;
    }
    if (state[top] & last) return at;
  }
  return std::string_view::npos;
}

bool SearchPattern::Matches(std::string_view text) const {
  // Each piece at the earliest end it has after the one before.
  std::size_t at = 0;
  // Taking the earliest end leaves the most text to the later pieces, so no other choice need be
  // tried. Pieces may not overlap: "ab*b" fits "abb" but not "ab". Nothing ties the first or last
  // piece to the text's ends, so "b*d" fits "abcde".
  for (const Piece& piece : pieces_) {
    at = piece.FindEnd(text, at);
    if (at == std::string_view::npos) return false;
  }
  return true;
}

// ------------------------------------------------------------------ Listing

void Listing::BuildIndex() {
  // Entries numbered from this count on are folders made below, not restic's; Search stops at it
  // and so leaves them out.
  listed_ = static_cast<std::uint32_t>(entries_.size());

  // 1. Every entry's folder; folders without a line of their own are made,
  //    their paths kept aside until the text store takes them at the end.
  absl::flat_hash_map<std::string_view, std::uint32_t> dirs;
  for (std::uint32_t i = 0; i < listed_; ++i) {
    // The keys are views into the text store, so that must not grow while the map is in use; a
    // path listed twice keeps its first entry.
    if (entries_[i].kind == kDir) dirs.try_emplace(PathOf(entries_[i]), i);
  }
  // A deque, since growing it leaves the strings, and the map keys that view them, in place.
  std::deque<std::string> made;
  std::size_t made_bytes = 0;
  std::vector<std::uint32_t> parent(listed_, kNoEntry);  // kNoEntry: "/"
  std::vector<std::string_view> missing;
  // Finds a folder's entry, making what is missing: it walks up to the nearest known folder or the
  // top, then makes the gathered ones from the top down, so that each has its parent's number.
  // With only "/a/b/c.txt" listed, "/a" is made under "/", then "/a/b" under "/a".
  auto resolve = [&](std::string_view dir) -> std::uint32_t {
    missing.clear();
    std::uint32_t found = kNoEntry;
    for (; !IsTop(dir); dir = ParentOf(dir)) {
      if (auto it = dirs.find(dir); it != dirs.end()) {
        found = it->second;
        break;
      }
      missing.push_back(dir);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (text_.size() + made_bytes + it->size() > kMaxText) {
        LOG(ERROR) << "[ snapshot-listing ] no room for the folder " << *it << " in the index";
        // The folders further down are given up too, and the entry hangs from the deepest one
        // found or made so far.
        break;
      }
      Entry e;
      e.kind = kDir;
      if (!utf8::Valid(*it)) e.flags = kNotUtf8;
      // Where the path will stand once the made ones are appended in this order: after 1000 bytes
      // of text, "/a" is at 1000 and "/a/b" at 1002.
      e.offset = static_cast<std::uint32_t>(text_.size() + made_bytes);
      e.path_len = static_cast<std::uint16_t>(it->size());
      e.name_len = static_cast<std::uint16_t>(it->size() - it->rfind('/') - 1);
      const std::string& path = made.emplace_back(*it);
      made_bytes += path.size();
      const auto id = static_cast<std::uint32_t>(entries_.size());
      entries_.push_back(e);
      parent.push_back(found);
      dirs.emplace(path, id);
      found = id;
    }
    return found;
  };
  // restic prints a folder's entries together: most entries share the
  // folder of the one before.
  std::string_view last_dir;
  std::uint32_t last_parent = kNoEntry;
  for (std::uint32_t i = 0; i < listed_; ++i) {
    const std::string_view dir = ParentOf(PathOf(entries_[i]));
    if (i == 0 || dir != last_dir) {
      last_dir = dir;
      last_parent = resolve(dir);
    }
    parent[i] = last_parent;
  }
  dirs.clear();  // its keys point into `made`
  for (const std::string& path : made) text_.append(path);
  made.clear();
  const auto all = static_cast<std::uint32_t>(entries_.size());

  // 2. The folders: "/" then every folder entry in the listing's order.
  std::vector<std::uint32_t> folder_of(all, kNoEntry);
  folders_.clear();
  folders_.push_back(FolderRecord{kNoEntry});
  // Rising entry numbers keep the records behind "/" sorted by entry, which the binary search in
  // FolderOf needs.
  for (std::uint32_t i = 0; i < all; ++i) {
    if (entries_[i].kind != kDir) continue;
    folder_of[i] = static_cast<std::uint32_t>(folders_.size());
    folders_.push_back(FolderRecord{i});
  }
  folders_.shrink_to_fit();
  auto folder_of_parent = [&](std::uint32_t i) {
    return parent[i] == kNoEntry ? 0 : folder_of[parent[i]];
  };

  // 3. Each folder's children together, folders first, then by name.
  for (std::uint32_t i = 0; i < all; ++i) ++folders_[folder_of_parent(i)].count;
  // Counts become ranges: counts of 2, 0 and 3 give firsts of 0, 2 and 2. The count is zeroed to
  // serve as the fill position below, which brings it back to its value.
  std::uint32_t next = 0;
  for (FolderRecord& f : folders_) {
    f.first = next;
    next += f.count;
    f.count = 0;
  }
  children_.assign(all, 0);
  for (std::uint32_t i = 0; i < all; ++i) {
    FolderRecord& f = folders_[folder_of_parent(i)];
    children_[f.first + f.count++] = i;
  }
  for (FolderRecord& f : folders_) {
    auto begin = children_.begin() + f.first, end = begin + f.count;
    auto before = [this](std::uint32_t a, std::uint32_t b) {
      const bool a_dir = entries_[a].kind == kDir, b_dir = entries_[b].kind == kDir;
      if (a_dir != b_dir) return a_dir;
      const std::string_view an = TailOf(entries_[a]), bn = TailOf(entries_[b]);
      return an != bn ? an < bn : a < b;
    };
    // Folders go first: the children are split, each part keeping restic's
    // order, which is mostly already the name order.
    std::stable_partition(begin, end, [this](std::uint32_t c) { return entries_[c].kind == kDir; });
    if (!std::is_sorted(begin, end, before)) std::sort(begin, end, before);
    f.dirs = static_cast<std::uint32_t>(
        std::find_if(begin, end, [this](std::uint32_t c) { return entries_[c].kind != kDir; }) -
        begin);
  }

  // 4. The totals: each regular file counts in its folder, then each
  //    folder in its own, from the deepest up (a folder's children come
  //    after it here).
  std::vector<std::uint64_t> bytes(folders_.size(), 0);
  for (std::uint32_t i = 0; i < all; ++i) {
    if (entries_[i].kind != kFile) continue;
    const std::uint32_t f = folder_of_parent(i);
    ++folders_[f].files;
    bytes[f] += SizeOf(entries_[i]);
  }
  std::vector<std::uint32_t> order{0};
  std::vector<std::uint32_t> up(folders_.size(), 0);
  order.reserve(folders_.size());
  // The list grows while it is walked, so folders come out level by level, each after its parent,
  // with `up` holding that parent.
  for (std::size_t k = 0; k < order.size(); ++k) {
    const FolderRecord& f = folders_[order[k]];
    for (std::uint32_t c = f.first; c < f.first + f.dirs; ++c) {
      const std::uint32_t child = folder_of[children_[c]];
      up[child] = order[k];
      order.push_back(child);
    }
  }
  // Backwards, so a folder's total is complete before it is added to its parent's: 2 files in
  // "/a/b" and 1 in "/a" make 3 for "/a", then for "/". The loop ends before place 0, as "/" has
  // no parent.
  for (std::size_t k = order.size(); k-- > 1;) {
    folders_[up[order[k]]].files += folders_[order[k]].files;
    bytes[up[order[k]]] += bytes[order[k]];
  }
  for (std::size_t k = 0; k < folders_.size(); ++k) {
    // The record holds the sum as two halves: 5 GiB is 1 in the high one and 1073741824 in the low
    // one.
    folders_[k].bytes_low = static_cast<std::uint32_t>(bytes[k]);
    folders_[k].bytes_high = static_cast<std::uint32_t>(bytes[k] >> 32);
  }
}

std::optional<std::uint32_t> Listing::FolderOf(std::uint32_t entry) const {
  // The search skips "/", whose kNoEntry is no part of the sorted order; so folders_ must not be
  // empty.
  auto it = std::lower_bound(folders_.begin() + 1, folders_.end(), entry,
                             [](const FolderRecord& f, std::uint32_t e) { return f.entry < e; });
  if (it == folders_.end() || it->entry != entry) return std::nullopt;
  return static_cast<std::uint32_t>(it - folders_.begin());
}

std::optional<std::uint32_t> Listing::Locate(std::string_view path) const {
  if (path.empty() || path.front() != '/' || folders_.empty()) return std::nullopt;
  // Goes down from "/" one name at a time, with a binary search in each folder: for "/a/b.txt",
  // "a" among the folders of "/", then "b.txt" in "/a".
  std::uint32_t folder = 0;
  std::optional<std::uint32_t> found;
  path.remove_prefix(1);
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    path.remove_prefix(last ? path.size() : slash + 1);
    const FolderRecord& f = folders_[folder];
    // Folders first, then the rest; each part in name order.
    auto in = [&](std::uint32_t from, std::uint32_t to) -> std::optional<std::uint32_t> {
      auto begin = children_.begin() + from, end = children_.begin() + to;
      auto it = std::lower_bound(begin, end, name, [this](std::uint32_t c, std::string_view n) {
        return TailOf(entries_[c]) < n;
      });
      if (it == end || TailOf(entries_[*it]) != name) return std::nullopt;
      return *it;
    };
    // A name in the middle of the path has to be a folder; the last may be either, a folder being
    // preferred.
    found = in(f.first, f.first + f.dirs);
    if (last) {
      if (!found) found = in(f.first + f.dirs, f.first + f.count);
      return found;
    }
    if (!found) return std::nullopt;
    std::optional<std::uint32_t> sub = FolderOf(*found);
    if (!sub) return std::nullopt;
    folder = *sub;
  }
  return std::nullopt;  // "/" and paths ending in "/" name no entry
}

std::optional<SnapshotFile> Listing::Find(std::string_view path) const {
  std::optional<std::uint32_t> at = Locate(path);
  if (!at) return std::nullopt;
  return Decode(entries_[*at]);
}

FolderEntry Listing::Child(std::uint32_t entry) const {
  FolderEntry out;
  const Entry& e = entries_[entry];
  out.file = Decode(e);
  out.folder = e.kind == kDir;
  if (std::optional<std::uint32_t> f = out.folder ? FolderOf(entry) : std::nullopt) {
    out.files = folders_[*f].files;
    out.bytes = BytesOf(folders_[*f]);
  } else {
    out.files = e.kind == kFile ? 1 : 0;
    out.bytes = SizeOf(e);
  }
  return out;
}

std::optional<FolderPage> Listing::Folder(std::string_view path, FolderSort sort,
                                          std::int64_t n) const {
  if (folders_.empty()) return std::nullopt;
  std::uint32_t folder = 0;
  if (path != "/") {
    std::optional<std::uint32_t> entry = Locate(path);
    std::optional<std::uint32_t> f = entry ? FolderOf(*entry) : std::nullopt;
    if (!f) return std::nullopt;
    folder = *f;
  }
  const FolderRecord& f = folders_[folder];
  FolderPage page;
  page.total = f.count;
  page.pages = PagesOf(page.total);
  // Checked before the multiplication, which it keeps in range; a page beyond the last still
  // carries the totals.
  if (n < 1 || n > page.pages) return page;
  const std::size_t begin = static_cast<std::size_t>(n - 1) * kListingPageSize;
  const std::size_t end = std::min<std::size_t>(begin + kListingPageSize, f.count);
  if (begin >= end) return page;
  const std::uint32_t* children = children_.data() + f.first;

  std::vector<std::uint32_t> picked;
  if (sort == FolderSort::kName) {
    picked.assign(children + begin, children + end);
  } else {
    // The order of this request: the key of every child, then only the
    // page's part sorted.
    struct Keyed {
      std::int64_t key;  // larger first
      std::uint32_t entry;
      bool dir;
    };
    std::vector<Keyed> keyed(f.count);
    for (std::uint32_t k = 0; k < f.count; ++k) {
      const std::uint32_t c = children[k];
      const Entry& e = entries_[c];
      std::int64_t key = MtimeOf(e);
      if (sort == FolderSort::kSize) {
        std::uint64_t size = SizeOf(e);
        if (k < f.dirs) size = BytesOf(folders_[*FolderOf(c)]);
        // Capped, or a size above the signed range would turn negative and sort last.
        key = static_cast<std::int64_t>(
            std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()));
      }
      keyed[k] = Keyed{key, c, k < f.dirs};
    }
    // Folders stay first here too. The name and then the entry number settle ties, so no two
    // children are equal and pages fetched one by one neither repeat nor miss an entry.
    auto before = [this](const Keyed& a, const Keyed& b) {
      if (a.dir != b.dir) return a.dir;
      if (a.key != b.key) return a.key > b.key;
      const std::string_view an = TailOf(entries_[a.entry]), bn = TailOf(entries_[b.entry]);
      return an != bn ? an < bn : a.entry < b.entry;
    };
    // Moves the earlier pages' entries in front of `begin` unsorted, so that partial_sort has only
    // this page to order out of the rest.
    if (begin > 0) std::nth_element(keyed.begin(), keyed.begin() + begin, keyed.end(), before);
    std::partial_sort(keyed.begin() + begin, keyed.begin() + end, keyed.end(), before);
    for (std::size_t k = begin; k < end; ++k) picked.push_back(keyed[k].entry);
  }
  page.entries.reserve(picked.size());
  for (std::uint32_t c : picked) page.entries.push_back(Child(c));
  return page;
}

SearchPage Listing::Search(const SearchPattern& pattern, std::int64_t n) const {
  SearchPage page;
  // Past the last possible page nothing is picked (and nothing overflows).
  const bool in_range = n >= 1 && n <= PagesOf(listed_);
  const std::int64_t begin = in_range ? (n - 1) * kListingPageSize : 0;
  std::vector<std::uint32_t> picked;
  // Runs through all listed entries even when the page is full, as the total counts every match.
  for (std::uint32_t i = 0; i < listed_; ++i) {
    const Entry& e = entries_[i];
    // The name is the path's tail unless restic gave another one.
    if (!pattern.Matches(PathOf(e)) && !((e.flags & kNameApart) && pattern.Matches(NameOf(e)))) {
      continue;
    }
    // Before the increment the total is this match's own number from 0, which tells whether it
    // falls on the page.
    if (in_range && page.total >= begin && page.total < begin + kListingPageSize) {
      picked.push_back(i);
    }
    ++page.total;
  }
  page.pages = PagesOf(page.total);
  page.entries.reserve(picked.size());
  for (std::uint32_t i : picked) page.entries.push_back(Decode(entries_[i]));
  return page;
}

}  // namespace korva::services
