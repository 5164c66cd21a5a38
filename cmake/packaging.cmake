# Install layout beyond the binary, and the Debian package.
