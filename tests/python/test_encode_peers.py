"""csv2bufr (on ecCodes) and quorvel writing the same SYNOP reports with the same template:
ecCodes decodes both outputs, message by message, to the same values."""

import warnings

import pytest

import quorvel
import synop_reports


def test_csv2bufr_and_quorvel_write_what_eccodes_decodes_alike():
    pytest.importorskip("eccodes")
    csv2bufr = pytest.importorskip("csv2bufr")
    from test_writing import eccodes_values

    frame = synop_reports.reports(5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = [r["bufr4"] for r in csv2bufr.transform(synop_reports.csv_text(frame),
                                                          synop_reports.csv2bufr_mapping())]
    template = quorvel.template(synop_reports.DESCRIPTORS, version=synop_reports.TABLES_VERSION)
    ours = [m.data for m in quorvel.iter_messages(quorvel.write_bufr(frame, template=template))]
    assert len(ours) == len(theirs) == len(frame)
    for mine, peer in zip(ours, theirs):
        assert eccodes_values(mine) == eccodes_values(peer)
