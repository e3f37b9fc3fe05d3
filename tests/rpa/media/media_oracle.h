// ffprobe and ffmpeg as the oracle of the recording tests: what a standard reader makes of an MP4 file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkspire::test {

// The command's standard output; throws when it fails.
inline std::string command_output(std::string const& command)
{
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("popen failed: " + command);
    std::string output;
    char buffer[65536];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, read);
    if (::pclose(pipe) != 0)
        throw std::runtime_error("command failed: " + command);
    return output;
}

inline void write_file(std::filesystem::path const& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Streams, packets (from the file's tables) and frames (as decoded) of the file.
inline nlohmann::json probe(std::filesystem::path const& file)
{
    // Asked together, packets and frames would come in one mixed list.
    std::string const quoted = "'" + file.string() + "'";
    nlohmann::json probed
        = nlohmann::json::parse(command_output("ffprobe -v error -show_streams -show_packets -of json " + quoted));
    probed["frames"]
        = nlohmann::json::parse(command_output("ffprobe -v error -show_frames -of json " + quoted))["frames"];
    return probed;
}

// Every decoded picture in the decoder's own planar layout (I420 here), one after the other, none repeated or
// dropped for a constant rate, nor for times closer than a frame's length.
inline std::string decode_raw(std::filesystem::path const& file)
{
    return command_output(
        "ffmpeg -v error -i '" + file.string() + "' -fps_mode passthrough -enc_time_base -1 -f rawvideo -");
}

} // namespace larkspire::test
