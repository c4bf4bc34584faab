"""The interface compiler of com.orvane.face.debug: reads interface definitions, writes the C++
interface library's headers and sources, and checks new versions against frozen ones."""
