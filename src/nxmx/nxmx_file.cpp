// SPDX-License-Identifier: BSD-3-Clause
// The NXmx layout, as DIALS's dxtbx and the NeXus definition read it:
//
//   /entry                      NXentry, definition "NXmx"
//     data/data                 NXdata: frames x slow x fast, int32, one chunk a frame
//     instrument/beam           NXbeam: incident_wavelength
//     instrument/detector       NXdetector: sensor, pixel size, saturation, pixel_mask,
//                               depends_on -> transformations/translation (the distance)
//     instrument/detector/module  NXdetector_module: data_origin, data_size,
//                               module_offset (to the corner of the first pixel),
//                               fast_pixel_direction, slow_pixel_direction
//     sample                    NXsample: depends_on -> transformations/omega, one
//                               angle a frame, with omega_end
//     source                    NXsource: probe
//
// NeXus places its laboratory frame (McStas) with z along the beam and y up, DIALS
// with z towards the source: the two differ by a half turn about y, (x, y, z) ->
// (-x, y, -z).

#include "nxmx/nxmx_file.h"

#include <hdf5.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "errors/exceptions.h"
#include "nxmx/bitshuffle_lz4.h"
#include "nxmx/frame_checksum.h"
#include "nxmx/shuffle_deflate.h"

namespace {

// One HDF5 identifier, closed with its own function when this goes.
class Hid {
 public:
  Hid() = default;
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Hid(Hid&& other) noexcept : id_(std::exchange(other.id_, -1)), close_(other.close_) {}
  Hid& operator=(Hid&& other) noexcept {
    std::swap(id_, other.id_);
    std::swap(close_, other.close_);
    return *this;
  }
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;
  ~Hid() { reset(); }

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes now; false when closing failed (for the file: its last writes).
  bool reset() {
    const bool closed = id_ < 0 || close_(id_) >= 0;
    id_ = -1;
    return closed;
  }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

constexpr double kMcStas[3] = {-1, 1, -1};

std::array<double, 3> toMcStas(const std::array<double, 3>& v) {
  return {v[0] * kMcStas[0], v[1] * kMcStas[1], v[2] * kMcStas[2]};
}

// The innermost message of HDF5's error stack: where a write failed, the system's
// own words ("error message = 'File too large'").
herr_t keepInnermost(unsigned depth, const H5E_error2_t* error, void* found) {
  if (depth == 0 && error->desc != nullptr) *static_cast<std::string*>(found) = error->desc;
  return 0;
}

std::string hdf5Reason(int savedErrno) {
  if (savedErrno != 0) return std::strerror(savedErrno);
  std::string message = "HDF5 error";
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, keepInnermost, &message);
  const std::size_t quoted = message.find("error message = '");
  if (quoted != std::string::npos) {
    const std::size_t start = quoted + 17;
    return message.substr(start, message.find('\'', start) - start);
  }
  return message;
}

// Writes the fields and attributes of one group; every HDF5 call's failure is a
// logic_error carrying what was being done, which NxmxFile turns into its report.
class GroupWriter {
 public:
  GroupWriter(hid_t parent, const std::string& name, const char* nxClass)
      : GroupWriter(
            Hid(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose),
            name, nxClass) {}

  // The existing group `name`, given its NX_class.
  static GroupWriter open(hid_t parent, const std::string& name, const char* nxClass) {
    return GroupWriter(Hid(H5Gopen2(parent, name.c_str(), H5P_DEFAULT), H5Gclose), name, nxClass);
  }

  hid_t get() const { return group_.get(); }

  GroupWriter group(const std::string& name, const char* nxClass) const {
    return GroupWriter(group_.get(), name, nxClass);
  }

  void text(const char* name, const std::string& value) const {
    const Hid type = stringType(value);
    const Hid space(H5Screate(H5S_SCALAR), H5Sclose);
    const Hid set(H5Dcreate2(group_.get(), name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT,
                             H5P_DEFAULT),
                  H5Dclose);
    check(set.valid() &&
              H5Dwrite(set.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, value.c_str()) >= 0,
          std::string("writing ") + name);
  }

  // A 1-d field of doubles, or a scalar when `scalar`; `units` as its attribute.
  hid_t numbers(const char* name, const std::vector<double>& values, const char* units,
                bool scalar = false) {
    return field(name, H5T_NATIVE_DOUBLE, values.data(), values.size(), units, scalar);
  }
  hid_t integers(const char* name, const std::vector<int64_t>& values, bool scalar = false) {
    return field(name, H5T_NATIVE_INT64, values.data(), values.size(), nullptr, scalar);
  }

  // The attributes of a NeXus transformation: its kind, unit vector, what it
  // depends on (a path, or "." for the laboratory frame), and the offset that NXmx
  // lists for every one, none here (in mm, which a rotation in degrees must say).
  static void transformation(hid_t set, const char* kind, const std::array<double, 3>& vector,
                             const std::string& dependsOn) {
    setAttribute(set, "transformation_type", kind);
    setAttribute(set, "depends_on", dependsOn);
    threeVector(set, "vector", vector);
    threeVector(set, "offset", {0, 0, 0});
    setAttribute(set, "offset_units", "mm");
  }

  static void setAttribute(hid_t object, const char* name, const std::string& value) {
    const Hid type = stringType(value);
    const Hid space(H5Screate(H5S_SCALAR), H5Sclose);
    const Hid attr(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                   H5Aclose);
    check(attr.valid() && H5Awrite(attr.get(), type.get(), value.c_str()) >= 0,
          std::string("writing attribute ") + name);
  }

  static void check(bool ok, const std::string& doing) {
    if (!ok) throw std::logic_error(doing);
  }

 private:
  // An attribute of three doubles.
  static void threeVector(hid_t object, const char* name, const std::array<double, 3>& vector) {
    const hsize_t three = 3;
    const Hid space(H5Screate_simple(1, &three, nullptr), H5Sclose);
    const Hid attr(H5Acreate2(object, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                   H5Aclose);
    check(attr.valid() && H5Awrite(attr.get(), H5T_NATIVE_DOUBLE, vector.data()) >= 0,
          std::string("writing attribute ") + name);
  }

  // Fixed-length, null-terminated ASCII: what NeXus files have always held, and
  // what every reader of them decodes.
  static Hid stringType(const std::string& value) {
    Hid type(H5Tcopy(H5T_C_S1), H5Tclose);
    check(type.valid() && H5Tset_size(type.get(), value.size() + 1) >= 0 &&
              H5Tset_strpad(type.get(), H5T_STR_NULLTERM) >= 0,
          "making a string type");
    return type;
  }

  hid_t field(const char* name, hid_t memType, const void* data, std::size_t count,
              const char* units, bool scalar) {
    const hsize_t length = count;
    const Hid space(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &length, nullptr),
                    H5Sclose);
    const hid_t fileType = memType == H5T_NATIVE_DOUBLE ? H5T_IEEE_F64LE : H5T_STD_I64LE;
    Hid set(H5Dcreate2(group_.get(), name, fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT,
                       H5P_DEFAULT),
            H5Dclose);
    check(set.valid() && H5Dwrite(set.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0,
          std::string("writing ") + name);
    if (units != nullptr) setAttribute(set.get(), "units", units);
    fields_.push_back(std::move(set));
    return fields_.back().get();
  }

  GroupWriter(Hid group, const std::string& name, const char* nxClass) : group_(std::move(group)) {
    check(group_.valid(), "making group " + name);
    setAttribute(group_.get(), "NX_class", nxClass);
  }

  Hid group_;
  std::vector<Hid> fields_;
};

void writePixelMask(hid_t detector, const std::vector<uint32_t>& mask, int32_t width,
                    int32_t height) {
  const hsize_t dims[2] = {static_cast<hsize_t>(height), static_cast<hsize_t>(width)};
  const Hid space(H5Screate_simple(2, dims, nullptr), H5Sclose);
  const Hid properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  GroupWriter::check(properties.valid() && H5Pset_chunk(properties.get(), 2, dims) >= 0 &&
                         H5Pset_deflate(properties.get(), 1) >= 0,
                     "setting up pixel_mask");
  const Hid set(H5Dcreate2(detector, "pixel_mask", H5T_STD_U32LE, space.get(), H5P_DEFAULT,
                           properties.get(), H5P_DEFAULT),
                H5Dclose);
  GroupWriter::check(set.valid() && H5Dwrite(set.get(), H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL,
                                             H5P_DEFAULT, mask.data()) >= 0,
                     "writing pixel_mask");
}

// /entry/conversion/frame_checksums: one uint32 a frame, frameChecksum of the pixels
// written, 0 for a frame never written (docs/nxmx.md).
void writeFrameChecksums(hid_t conversion, const std::vector<uint32_t>& checksums) {
  const hsize_t count = checksums.size();
  const Hid space(H5Screate_simple(1, &count, nullptr), H5Sclose);
  const Hid set(H5Dcreate2(conversion, "frame_checksums", H5T_STD_U32LE, space.get(), H5P_DEFAULT,
                           H5P_DEFAULT, H5P_DEFAULT),
                H5Dclose);
  GroupWriter::check(set.valid() && H5Dwrite(set.get(), H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL,
                                             H5P_DEFAULT, checksums.data()) >= 0,
                     "writing frame_checksums");
  GroupWriter::setAttribute(set.get(), "description",
                            "CRC-32 (zlib crc32) of each frame's pixels as stored uncompressed, "
                            "int32 little-endian row by row; 0 for a frame never written");
}

}  // namespace

struct NxmxFile::Handles {
  Hid file;
  Hid frames;
};

NxmxFile::NxmxFile(std::string finalName, Compression compression, uint32_t frameCount,
                   int32_t width, int32_t height)
    // One file a run: synced before its rename costs what a sync at the end would.
    : pending_(finalName, "NXmx", Durability::beforeRename),
      finalName_(std::move(finalName)),
      compression_(compression),
      frameCount_(frameCount),
      width_(width),
      height_(height),
      checksums_(frameCount, 0),
      handles_(std::make_unique<Handles>()) {
  // HDF5 1.10 closes at exit a file whose close failed (a full disk) once more, and
  // crashes there; every file is closed here, so its exit handler has nothing to do.
  H5dont_atexit();
  // Failures are reported here, as one line; HDF5's own trace would follow it.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // The writer compresses the chunks itself. A filter plugin would only rewrite the
  // filter's parameters, and one linked to the shared HDF5 breaks a program that
  // links HDF5 statically.
  H5PLset_loading_state(0);
  std::fclose(pending_.takeStream());
  errno = 0;
  handles_->file = Hid(
      H5Fcreate(pending_.tempName().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
  if (!handles_->file.valid()) fail("creating it");
  createFrames();
  // Each frame's checksum is taken on the worker that compresses it, from the
  // pixels the chunk is made of.
  const auto compress = [this](uint32_t index, std::span<const int32_t> pixels,
                               std::vector<char>& chunk, std::vector<unsigned char>& scratch) {
    checksums_[index] = frameChecksum(pixels);
    return compressChunk(pixels, chunk, scratch);
  };
  const auto write = [this](uint32_t index, std::span<const char> chunk) {
    writeChunk(index, chunk);
  };
  try {
    pipeline_ = std::make_unique<ChunkPipeline>(ChunkPipeline::defaultWorkers(), compress, write);
  } catch (const std::system_error&) {
    // No thread to be had: the frames are compressed on this one.
    pipeline_ = std::make_unique<ChunkPipeline>(0, compress, write);
  }
}

NxmxFile::~NxmxFile() {
  // Closing a file whose write failed may fail again; the temporary file goes with
  // pending_ either way.
  if (handles_) {
    handles_->frames.reset();
    handles_->file.reset();
  }
}

void NxmxFile::fail(const std::string& doing) const {
  const int saved = errno;
  pending_.fail(hdf5Reason(saved) + " (" + doing + ")");
}

void NxmxFile::createFrames() {
  const hsize_t dims[3] = {frameCount_, static_cast<hsize_t>(height_),
                           static_cast<hsize_t>(width_)};
  const hsize_t chunk[3] = {1, dims[1], dims[2]};
  const Hid space(H5Screate_simple(3, dims, nullptr), H5Sclose);
  const Hid properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  const int32_t noData = -1;
  bool ok = properties.valid() && H5Pset_chunk(properties.get(), 3, chunk) >= 0 &&
            H5Pset_fill_value(properties.get(), H5T_NATIVE_INT32, &noData) >= 0;
  if (compression_ == Compression::bitshuffleLz4) {
    // Optional: the chunks come compressed, so the writer needs no plugin (and never
    // loads one, see the constructor); a reader needs it.
    ok = ok && H5Pset_filter(properties.get(), kBitshuffleFilter, H5Z_FLAG_OPTIONAL, 5,
                             kBitshuffleParameters) >= 0;
  } else {
    ok = ok && H5Pset_shuffle(properties.get()) >= 0 &&
         H5Pset_deflate(properties.get(), kDeflateLevel) >= 0;
  }
  if (!ok) fail("setting up the frames");
  const Hid entry(H5Gcreate2(handles_->file.get(), "entry", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                  H5Gclose);
  const Hid data(H5Gcreate2(entry.get(), "data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  if (!entry.valid() || !data.valid()) fail("creating /entry/data");
  errno = 0;
  handles_->frames = Hid(H5Dcreate2(data.get(), "data", H5T_STD_I32LE, space.get(), H5P_DEFAULT,
                                    properties.get(), H5P_DEFAULT),
                         H5Dclose);
  if (!handles_->frames.valid()) fail("creating the frames");
}

std::size_t NxmxFile::compressChunk(std::span<const int32_t> pixels, std::vector<char>& chunk,
                                    std::vector<unsigned char>& scratch) const {
  return compression_ == Compression::bitshuffleLz4
             ? compressBitshuffleLz4(pixels, chunk)
             : compressShuffleDeflate(pixels, chunk, scratch);
}

void NxmxFile::writeChunk(uint32_t index, std::span<const char> chunk) {
  const hsize_t offset[3] = {index, 0, 0};
  errno = 0;
  if (H5Dwrite_chunk(handles_->frames.get(), H5P_DEFAULT, 0, offset, chunk.size(), chunk.data()) <
      0)
    fail("writing frame " + std::to_string(index + 1));
}

void NxmxFile::writeFrame(uint32_t index, Image<int32_t>& image) {
  if (image.width != width_ || image.height != height_ || index >= frameCount_)
    throw std::invalid_argument("NxmxFile::writeFrame: frame of another size or index");
  try {
    pipeline_->submit(index, image.pixels);
  } catch (const std::runtime_error& failure) {
    pending_.fail(failure.what());
  }
}

void NxmxFile::finish(const NxmxMetadata& m) {
  try {
    pipeline_->finish();
  } catch (const std::runtime_error& failure) {
    pending_.fail(failure.what());
  }
  errno = 0;
  try {
    // createFrames made /entry and /entry/data around the frames.
    GroupWriter entryGroup = GroupWriter::open(handles_->file.get(), "entry", "NXentry");
    GroupWriter::setAttribute(entryGroup.get(), "default", "data");
    GroupWriter::setAttribute(GroupWriter::open(entryGroup.get(), "data", "NXdata").get(), "signal",
                              "data");
    entryGroup.text("definition", "NXmx");
    if (m.startTime) entryGroup.text("start_time", *m.startTime);
    if (m.endTimeEstimated) entryGroup.text("end_time_estimated", *m.endTimeEstimated);
    const hid_t entry = entryGroup.get();

    GroupWriter instrument(entry, "instrument", "NXinstrument");
    instrument.text("name", "Timepix quad");
    GroupWriter beam = instrument.group("beam", "NXbeam");
    beam.numbers("incident_wavelength", {m.wavelength}, "angstrom", true);

    GroupWriter detector = instrument.group("detector", "NXdetector");
    const std::string detectorPath = "/entry/instrument/detector";
    const std::string translationPath = detectorPath + "/transformations/translation";
    detector.text("depends_on", translationPath);
    detector.text("description", "Timepix quad, 2 x 2 chips, long pixels widened");
    detector.text("type", "pixel");
    detector.text("sensor_material", "Si");
    detector.numbers("sensor_thickness", {m.sensorThickness}, "mm", true);
    detector.numbers("x_pixel_size", {m.pixelSize}, "mm", true);
    detector.numbers("y_pixel_size", {m.pixelSize}, "mm", true);
    detector.numbers("distance", {m.distance}, "mm", true);
    detector.numbers("beam_center_x", {m.beamCentre[0]}, "pixel", true);
    detector.numbers("beam_center_y", {m.beamCentre[1]}, "pixel", true);
    detector.integers("saturation_value", {m.saturation}, true);
    detector.integers("underload_value", {0}, true);
    detector.integers("pixel_mask_applied", {0}, true);
    // NXmx asks for the counting time; NaN says it is not known, as no number could.
    detector.numbers("count_time", {m.countTime.value_or(std::nan(""))}, "s", true);
    writePixelMask(detector.get(), m.pixelMask, width_, height_);
    GroupWriter::check(H5Lcreate_hard(handles_->frames.get(), ".", detector.get(), "data",
                                      H5P_DEFAULT, H5P_DEFAULT) >= 0,
                       "linking the detector's data");

    GroupWriter transformations = detector.group("transformations", "NXtransformations");
    GroupWriter::transformation(transformations.numbers("translation", {m.distance}, "mm"),
                                "translation", {0, 0, 1}, ".");

    // The module: its first pixel's outer corner sits the beam centre's distance in
    // pixels from where the beam meets the detector plane.
    GroupWriter module = detector.group("module", "NXdetector_module");
    module.integers("data_origin", {0, 0});
    module.integers("data_size", {height_, width_});
    module.integers("data_stride", {1, 1});
    const double offsetX = m.beamCentre[0] * m.pixelSize;
    const double offsetY = m.beamCentre[1] * m.pixelSize;
    const double offset = std::hypot(offsetX, offsetY);
    const std::array<double, 3> offsetDirection =
        offset > 0 ? std::array<double, 3>{offsetX / offset, offsetY / offset, 0}
                   : std::array<double, 3>{1, 0, 0};
    GroupWriter::transformation(module.numbers("module_offset", {offset}, "mm"), "translation",
                                offsetDirection, translationPath);
    const std::string offsetPath = detectorPath + "/module/module_offset";
    GroupWriter::transformation(module.numbers("fast_pixel_direction", {m.pixelSize}, "mm"),
                                "translation", toMcStas({1, 0, 0}), offsetPath);
    GroupWriter::transformation(module.numbers("slow_pixel_direction", {m.pixelSize}, "mm"),
                                "translation", toMcStas({0, -1, 0}), offsetPath);

    GroupWriter sample(entry, "sample", "NXsample");
    sample.text("name", "sample");
    sample.text("depends_on", "/entry/sample/transformations/omega");
    GroupWriter sampleAxes = sample.group("transformations", "NXtransformations");
    GroupWriter::transformation(sampleAxes.numbers("omega", m.omega, "deg"), "rotation",
                                toMcStas(m.axis), ".");
    sampleAxes.numbers("omega_end", m.omegaEnd, "deg");

    GroupWriter source(entry, "source", "NXsource");
    source.text("name", m.probe == "electron" ? "electron microscope" : "X-ray source");
    source.text("probe", m.probe == "xray" ? "x-ray" : m.probe);

    // What vexlar knows of the run and no NXmx field holds.
    GroupWriter conversion(entry, "conversion", "NXcollection");
    conversion.text("program", "vexlar-nxmx");
    conversion.integers("long_pixel_divisor", {m.divisor}, true);
    conversion.integers("frames_summed", {m.sum}, true);
    std::vector<int64_t> missing(m.missingFrames.begin(), m.missingFrames.end());
    conversion.integers("missing_frames", missing);
    writeFrameChecksums(conversion.get(), checksums_);
  } catch (const std::logic_error& failure) {
    fail(failure.what());
  }
  handles_->frames.reset();
  errno = 0;
  if (!handles_->file.reset()) fail("closing it");
  pending_.commit();
}
