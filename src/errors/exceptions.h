// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

// The program's failures. The code that finds a failure prints its own line to
// standard output first, then throws one of these by value; `errorText` is what
// the driver writes to standard error when the exception ends the run.
namespace myExcepts {

class myException {
 public:
  explicit myException(std::string text) : message(std::move(text)) {}
  virtual ~myException() = default;
  myException(const myException&) = default;
  myException& operator=(const myException&) = default;

  virtual std::string errorText() const = 0;

  std::string message;
};

// A file that cannot be opened for reading. `message` is the file name (or, for
// an empty image stack, a short text). The series run skips the group instead.
class FileMissing : public myException {
 public:
  using myException::myException;
  std::string errorText() const override;
};

// A help request or a bad command line; also a zero spacer in output naming.
class Usage : public myException {
 public:
  using myException::myException;
  std::string errorText() const override;
};

// A TIFF image the reader does not support; `message` says why.
class ImageFormat : public myException {
 public:
  using myException::myException;
  std::string errorText() const override;
};

// A raw read-out file that opened but holds no complete frame: it ends inside its
// header, declares a width or height of 0, holds fewer values than it declares, or
// differs in size from the other frames it is combined with. `message` is the file
// name. Like a missing file, the series run abandons only that group.
class BadFrame : public myException {
 public:
  using myException::myException;
  std::string errorText() const override;
};

// A CBF file that could not be created or completely written; `message` is its
// name. Ends the run: a data set with a silently absent frame is worse than none.
class OutputFailure : public myException {
 public:
  using myException::myException;
  std::string errorText() const override;
};

// A file that exists but could not be opened for want of a resource of the process
// or the system: no free file descriptor (EMFILE, ENFILE). `message` is its name.
// Ends the run: counting a frame that is on disk as missing would be wrong.
class InputFailure : public myException {
 public:
  using myException::myException;
  std::string errorText() const override;
};

// An experiment description that cannot be read or says something a converter
// cannot use: not JSON, another format or version, a missing or mistyped key.
// `message` says which file and why.
class BadDescription : public myException {
 public:
  using myException::myException;
  std::string errorText() const override;
};

// A frame of the background stack that is no longer what it was when the stack was
// first read (replaced, resized or rewritten), found when the step reads it again;
// `message` is the file name. Ends the run: a result mixed from two versions of a
// frame would look valid.
class StackChanged : public myException {
 public:
  using myException::myException;
  std::string errorText() const override;
};

}  // namespace myExcepts
