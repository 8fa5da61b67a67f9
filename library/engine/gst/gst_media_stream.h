#pragma once

#include "engine/media_stream.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zentrel::rtc::gst {

/// The stream a remote track was announced in (its "a=msid").
class GstMediaStream : public MediaStream {
 public:
  GstMediaStream(std::string id, std::vector<std::shared_ptr<VideoTrack>> videoTracks,
                 std::vector<std::shared_ptr<AudioTrack>> audioTracks = {})
      : id_(std::move(id)), videoTracks_(std::move(videoTracks)), audioTracks_(std::move(audioTracks)) {}

  std::string streamId() const override { return id_; }
  std::vector<std::shared_ptr<AudioTrack>> audioTracks() const override { return audioTracks_; }
  std::vector<std::shared_ptr<VideoTrack>> videoTracks() const override { return videoTracks_; }

 private:
  const std::string id_;
  const std::vector<std::shared_ptr<VideoTrack>> videoTracks_;
  const std::vector<std::shared_ptr<AudioTrack>> audioTracks_;
};

}  // namespace zentrel::rtc::gst
