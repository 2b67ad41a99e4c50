-- The other instruments a management instruction applies to alike, after `symbol`, in the order
-- named and comma-separated ("Close GBPJPY and USDJPY": `symbol` GBPJPY, here USDJPY). NULL when
-- it names one instrument or none, and for signals stored before this was kept.
ALTER TABLE normalized_signals ADD COLUMN further_symbols TEXT;
