#include "SequentialChunker.h"

#include "ChunkBoundaries.h"

#include <algorithm>
#include <list>

SequentialChunker::SequentialChunker()
{
    leaf_.reserve(ChunkBoundaries::kMaxLeafSize);
}

void SequentialChunker::write(const uint8_t *src, uint64_t len)
{
    if (finished_)
        return;
    // A write never runs past the end of a chunk node: the part beyond it
    // goes to the next chunk node, which starts with an empty leaf.
    while (len > 0) {
        uint64_t room = ChunkBoundaries::kMaxChunkNodeSize - nodeSize_;
        int part = int(std::min(len, room));
        appendToNode(src, part);
        src += part;
        len -= uint64_t(part);
        if (nodeSize_ == ChunkBoundaries::kMaxChunkNodeSize) {
            if (!leaf_.empty())
                ends_.push_back(total_);
            leaf_.clear();
            nodeStart_ = total_;
            nodeSize_ = 0;
            leafStart_ = total_;
        }
    }
}

// One write at the end of a chunk node: the bytes go leaf by leaf into the
// last leaf, each piece followed by the search for cuts around it.
void SequentialChunker::appendToNode(const uint8_t *src, int len)
{
    while (len > 0) {
        int relOffset = int(leaf_.size());
        int count = std::min(len, ChunkBoundaries::kMaxLeafSize - relOffset);
        leaf_.insert(leaf_.end(), src, src + count);
        src += count;
        len -= count;
        total_ += uint64_t(count);
        nodeSize_ += uint64_t(count);

        std::list<int> cuts;
        ChunkBoundaries::findChunkBoundaries(leaf_.data(), int(leaf_.size()), relOffset, count, &cuts);
        // Every cut ends a leaf; a short tail after the last cut becomes the
        // new last leaf just as the piece after a cut does.
        if (!cuts.empty()) {
            for (int cut : cuts)
                ends_.push_back(leafStart_ + uint64_t(cut));
            int last = cuts.back();
            leaf_.erase(leaf_.begin(), leaf_.begin() + last);
            leafStart_ += uint64_t(last);
        }
        // A full last leaf takes no more bytes: the next write starts a new one.
        if (int(leaf_.size()) == ChunkBoundaries::kMaxLeafSize) {
            ends_.push_back(leafStart_ + leaf_.size());
            leafStart_ += leaf_.size();
            leaf_.clear();
        }
    }
}

void SequentialChunker::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (!leaf_.empty())
        ends_.push_back(total_);
    leaf_.clear();
}

std::vector<uint64_t> SequentialChunker::takeEnds()
{
    std::vector<uint64_t> out;
    out.swap(ends_);
    return out;
}

std::vector<uint64_t> SequentialChunker::leafEnds(const uint8_t *data, uint64_t len)
{
    SequentialChunker chunker;
    chunker.write(data, len);
    chunker.finish();
    return chunker.takeEnds();
}
