// Beast's own compiled parts (the HTTP parser, the websocket's deflate and
// hashing, error categories), built once here instead of in every file that
// includes Beast: see velnor_beast in CMakeLists.txt.
#include <boost/beast/src.hpp>
