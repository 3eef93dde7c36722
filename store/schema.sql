-- ruva output database: one model on one audio grid.
--
-- The content hash (XXH64 of the whole file, 16 lowercase hexadecimal digits) is the key of every
-- table; there is no surrogate identifier. A surrogate integer for `file` would make the key column
-- about 3.7 times smaller, but that is a negligible share of the database, and it would cost a
-- sequence, a lookup while loading and a join in every query. With the hash in every table, an
-- `embedding` or `detection` row says by itself which recording it belongs to, so no view is needed.
--
-- Nothing derived is stored (no views, no generated columns, no sequences), except `file.segments`.
-- Only the two small tables have keys; `embedding` and `detection` have none, and no indexes.
--
-- Statements that give values by position rely on the column order below: the model-record insert,
-- the file-row insert and the two appenders, which append whole rows column by column.
-- Every line that is not part of the four CREATE TABLE statements is a line comment.

-- The model and grid that produced the rows; one row in practice. A later run with another model
-- file, window, hop or sample rate is refused; created_at keeps the first run's time.
CREATE TABLE embedding_model (
    model         VARCHAR PRIMARY KEY,   -- base name of the model file
    embedding_dim INTEGER NOT NULL,      -- values per embedding: 1280
    window_s      DOUBLE NOT NULL,       -- window length in seconds: 5.0
    hop_s         DOUBLE NOT NULL,       -- step between window starts in seconds: 2.5
    sample_rate   INTEGER NOT NULL,      -- samples per second of the decoded audio: 32000
    created_at    TIMESTAMPTZ NOT NULL   -- when the row was inserted
);

-- One row per distinct recording whose rows are all stored. A row is inserted only after every
-- `embedding` and `detection` row of its recording has been stored, so a hash present here is a
-- finished recording; the next run skips it.
--
-- `tolmar_id` lives only here: it is looked up in the catalogue and joined in when wanted, not
-- copied into the data rows. It is unique among the rows that have one; any number have none.
--
-- `segments` is the one stored value that could be derived (the count of `embedding` rows of the
-- hash). It stays because it is the only way to find a file row that was committed while its
-- embedding rows were not, that is, a resume marker written before its data was durable.
CREATE TABLE file (
    xxh64_hash   VARCHAR PRIMARY KEY CHECK (length(xxh64_hash) = 16),
    tolmar_id    VARCHAR UNIQUE,                           -- catalogue identifier; NULL when unknown
    file_name    VARCHAR NOT NULL,                         -- last element of path
    path         VARCHAR NOT NULL,                         -- the copy that was processed
    duration_s   DOUBLE NOT NULL CHECK (duration_s > 0),   -- decoded samples / 32000
    segments     INTEGER NOT NULL,                         -- number of windows = embedding rows
    processed_at TIMESTAMPTZ NOT NULL                      -- insert time, at the commit of its group
);

-- One row per 5-second window of every recording.
--
-- The window start is a DOUBLE in seconds, not a window index: seconds into the file are the unit
-- every consumer already uses (a seek position for ffmpeg, say), and an index would mean nothing
-- without hop_s and would put the hop in two places. It is exact because the hop is a dyadic
-- fraction: 2.5 = 5/2, so k * 2.5 is exactly representable in double precision for every window
-- number that can occur, by multiplication or by repeated addition alike, and equality joins on
-- start_s are exact. A model whose hop is not a dyadic fraction (0.1, 1/3) breaks this; for such a
-- model store an integer window index instead. The grid belongs to the model, so it is checked
-- after loading rather than by a CHECK constraint.
--
-- Which windows a recording has is decided by the windowing, not by the schema.
--
-- No keys: loading is bound by memory, and a primary or foreign key on tables of many millions of
-- rows builds an index beside the appenders; that is where loads ran out of memory. The natural key
-- (xxh64_hash, start_s) is verified after loading instead.
--
-- Storage is dominated by the vectors: in a measured database the `embedding` column took 99.75% of
-- the used blocks, all other columns together 0.25%, so normalising the other columns saves nothing
-- worth having. DuckDB's own codec choice for FLOAT[1280] (ALPRD) stores the vectors at about 1.54
-- times their raw size, forced uncompressed storage at about 1.01 times (DuckDB 1.4.4 and 1.5.5
-- alike); forcing it made a measured database 37% smaller. Hence the default --compression of
-- uncompressed, which a run applies with
--     PRAGMA force_compression='uncompressed'
-- for everything it writes, the repeated texts of the other columns included, at little cost.
CREATE TABLE embedding (
    xxh64_hash VARCHAR NOT NULL,
    start_s    DOUBLE NOT NULL CHECK (start_s >= 0),   -- k * hop_s for the k-th window from 0
    embedding  FLOAT[1280] NOT NULL                     -- the model's values in its order; exactly 1280
);

-- A quantised layout, not created: per row one FLOAT scale (the largest absolute value divided by
-- 127) and 1280 TINYINT values. It would store the vectors at about 0.23 times their raw size, but
-- it stops direct cosine similarity on the stored column.
--
--     CREATE TABLE embedding (
--         xxh64_hash VARCHAR NOT NULL,
--         start_s    DOUBLE NOT NULL CHECK (start_s >= 0),
--         scale      FLOAT NOT NULL,          -- max(abs(value)) / 127
--         embedding  TINYINT[1280] NOT NULL   -- round(value / scale)
--     );

-- One row per window and label whose confidence reached --min-confidence; none with
-- --no-detections. `label` stays text: a label table would add a join to every query and save
-- almost no space. `confidence` is the model's probability exactly as the model returns it, after
-- its own sigmoid; nothing is applied to it (a second sigmoid least of all), so the CHECK holds.
-- The natural key (xxh64_hash, start_s, label) is not declared, for the same reason as above.
CREATE TABLE detection (
    xxh64_hash VARCHAR NOT NULL,
    start_s    DOUBLE NOT NULL CHECK (start_s >= 0),                 -- as in embedding
    label      VARCHAR NOT NULL,                                     -- text from the labels file
    confidence FLOAT NOT NULL CHECK (confidence BETWEEN 0 AND 1)
);

-- Checks after loading. ruva does not run them; on a finished database each should return no rows.
-- After a run that ended without committing all it had appended (a second interrupt, a crash, a
-- failed commit) data rows of recordings without a file row can be present: check 3 finds them
-- until a later run stores the recording again, after which its windows are present twice and
-- checks 2 and 4 find it.
--
-- 1. Grid: every start_s is a whole multiple of hop_s.
--     SELECT e.xxh64_hash, e.start_s FROM embedding e, embedding_model m
--     WHERE e.start_s % m.hop_s <> 0;
--
-- 2. Natural keys occur once.
--     SELECT xxh64_hash, start_s, count(*) FROM embedding
--     GROUP BY ALL HAVING count(*) > 1;
--     SELECT xxh64_hash, start_s, label, count(*) FROM detection
--     GROUP BY ALL HAVING count(*) > 1;
--
-- 3. Orphans: data rows without a file row.
--     SELECT DISTINCT e.xxh64_hash FROM embedding e ANTI JOIN file f USING (xxh64_hash);
--
-- 4. Completeness: segments equals the number of embedding rows.
--     SELECT f.xxh64_hash, f.segments, count(e.xxh64_hash) AS n
--     FROM file f LEFT JOIN embedding e USING (xxh64_hash)
--     GROUP BY ALL HAVING n <> f.segments;
