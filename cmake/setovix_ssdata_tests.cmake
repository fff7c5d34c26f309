# Host tests of the SETovix server's containers and their image encodings.
